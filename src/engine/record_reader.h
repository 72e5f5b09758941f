// Reading the file records of a root's list from the container.
#pragma once

#include "engine/engine_state.h"

namespace ql {

// Reads the next record at the cursor into currentRecord (its name too)
// and leaves the cursor behind it; bulk data is skipped, its position noted.
// Names that break the 8.3 rule are warned about unless `quiet`. False when
// the container ends early, the kind is unknown, there are more candidates
// than the table holds, or a name points outside the root.
bool readRecord(EngineContext& context, RecordKind& kind, bool quiet = false);

// True for a relative name that stays inside the directory it is joined to:
// not absolute, no drive prefix, no ".." component.
bool isSafeRelativeName(std::string_view name);

// True for a backup folder name that names a folder of its own inside the
// target directory: a safe relative name, not empty, and with no empty or
// "." component, which would make the folder the target directory itself.
bool isUsableBackupFolderName(std::string_view name);

}  // namespace ql
