// Program-wide state of the pass driver and the record reader: the target
// roots, the root being processed and the one record in memory.
#pragma once

#include <cstdint>

#include "container/patch_state.h"
#include "engine/file_record.h"

namespace ql {

struct RootRow {
  uint32_t rootBodyPosition = 0;
  // The container index of the root's first record, counted over all roots
  // from 0. Every pass hands a record the same index, whichever roots it
  // could reach, so what one pass notes about a record is found again by
  // the others.
  uint32_t firstRecordIndex = 0;
  DosString rootSourceDir;
  DosString rootTargetDir;
  // Empty until the first attempt to make it; kept even when that failed,
  // so no later pass tries again.
  DosString rootTempFolder;
  // The lock on the target directory held for the whole run, or -1 (none,
  // or the directory is another root's and locked there).
  int targetLock = -1;
  // The levels of rootTargetDir that this run made (see MadeLevels in
  // dosfs/path_helpers.h): they go again at the end of the run when they
  // are left empty, and no level that was there before the run is ever
  // removed.
  uint32_t madeLevels = 0;
};

struct RootState {
  RootRow table[kMaxRoots];
  int16_t lastRootIndex = -1;
  DosString currentSourceDir;  // also %s
  DosString currentTargetDir;
  DosString backupFolderName;
};

struct RecordState {
  FileRecord currentRecord;
  // Set when the last read failed because the patch named a path outside
  // the root (absolute, drive prefix or ".."): that is a corrupt patch.
  bool refusedName = false;
};

struct EngineContext : ContainerContext {
  RootState& roots;
  RecordState& record;
};

// The context of the passes over the state of a run, and the placeholders
// that show it: %m the current record's name, %s the current source
// directory. The state must outlive the placeholders' use of it.
inline EngineContext passContext(const ContainerContext& base, RootState& roots, RecordState& record) {
  base.console.setPlaceholderSources({&base.settings.ownPath, &record.currentRecord.name, &roots.currentSourceDir});
  return EngineContext{base, roots, record};
}

}  // namespace ql
