// Where a record's file lies: its target in the target directory, its
// staged new version in the root's temporary folder, its backup copy in the
// backup folder.
#pragma once

#include "engine/engine_state.h"

namespace ql {

// The record's file in the current target directory.
DosString targetPath(const RootState& roots, const FileRecord& record);
// The record's staged new version in the temporary folder of `rootIndex`.
DosString stagedPath(const RootState& roots, int16_t rootIndex, const FileRecord& record);
// The record's backup copy in the current root's backup folder.
DosString backupPath(const RootState& roots, const FileRecord& record);

}  // namespace ql
