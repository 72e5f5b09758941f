// The directory syncs of the passes that rename files.
#pragma once

#include "transaction/transaction_state.h"

namespace ql {

// Syncs the directory that holds `path`, unless it was synced just before.
void syncDirectoryOf(TransactionContext& context, const DosString& path);

}  // namespace ql
