#include "transaction/record_paths.h"

#include "dosfs/path_helpers.h"

namespace ql {

// Every pass finds a record's files under the same names; they are made
// here alone.
DosString targetPath(const RootState& roots, const FileRecord& record) {
  return joinPath(roots.currentTargetDir, record.name);
}

DosString stagedPath(const RootState& roots, int16_t rootIndex, const FileRecord& record) {
  return joinPath(roots.table[rootIndex].rootTempFolder, record.name);
}

DosString backupPath(const RootState& roots, const FileRecord& record) {
  return joinPath(joinPath(roots.currentTargetDir, roots.backupFolderName), record.name);
}

}  // namespace ql
