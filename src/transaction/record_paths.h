// Where a record's file lies: its target in the target directory, its
// staged new version in the root's temporary folder, its backup copy in the
// backup folder.
#pragma once

#include "transaction/transaction_state.h"

namespace ql {

// The paths of the current record.
DosString targetPath(TransactionContext& context);
DosString stagedPath(TransactionContext& context, int16_t rootIndex);
DosString backupPath(TransactionContext& context);

}  // namespace ql
