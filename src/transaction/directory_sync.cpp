#include "transaction/directory_sync.h"

namespace ql {

// Records come in list order, so a run of files in one directory (and its
// mirror in the backup folder, which alternates with it) syncs each
// directory once.
void syncDirectoryOf(TransactionContext& context, const DosString& path) {
  const std::string_view view = path.view();
  const size_t cut = view.find_last_of("\\/");
  const DosString directory(cut == std::string_view::npos ? std::string_view(".")
                                                          : std::string_view(view.data(), cut));
  TransactionState& transaction = context.transaction;
  for (const DosString& recent : transaction.recentlySynced) {
    if (!recent.empty() && recent == directory) return;
  }
  context.pool.syncDirectory(directory);
  transaction.recentlySynced[transaction.nextRecentSlot] = directory;
  transaction.nextRecentSlot = (transaction.nextRecentSlot + 1) % TransactionState::kRecentDirectories;
}

}  // namespace ql
