#include "transaction/record_paths.h"

#include "dosfs/path_helpers.h"

namespace ql {

DosString targetPath(TransactionContext& context) {
  return joinPath(context.roots.currentTargetDir, context.record.currentFileName);
}

DosString stagedPath(TransactionContext& context, int16_t rootIndex) {
  return joinPath(context.roots.table[rootIndex].rootTempFolder, context.record.currentFileName);
}

DosString backupPath(TransactionContext& context) {
  return joinPath(joinPath(context.roots.currentTargetDir, context.roots.backupFolderName),
                  context.record.currentFileName);
}

}  // namespace ql
