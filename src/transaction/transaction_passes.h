// What each pass does with each record: check (stage every new version),
// journal, apply (back up and place), roll back, sync, clean up, and the
// recovery of what an interrupted run of the same patch left.
#pragma once

#include "engine/pass_driver.h"
#include "transaction/transaction_state.h"

namespace ql {

// The pass driver's callbacks, over the state of one run's transaction.
// Each record arrives with its root and its index in the container.
class TransactionPasses : public PassHandler {
 public:
  explicit TransactionPasses(TransactionContext& context) : context_(context) {}

  // Check pass: builds each new version completely in the root's temporary
  // folder before anything in the target directory is touched.
  MessageCode checkRecord(int16_t rootIndex, uint32_t recordIndex,
                          const FileRecord& record) override;
  // Apply pass: the target goes to the backup folder, the staged file takes
  // its place (msg::Ok, msg::ReplaceAccessDenied, msg::BackupAccessDenied,
  // msg::InternalFileError).
  MessageCode applyRecord(int16_t rootIndex, uint32_t recordIndex,
                          const FileRecord& record) override;
  // Rollback pass: puts back what this run's apply pass moved away.
  MessageCode rollbackRecord(int16_t rootIndex, uint32_t recordIndex,
                             const FileRecord& record) override;
  // Cleanup pass: deletes staged files that are left, and emptied folders.
  MessageCode cleanupRecord(int16_t rootIndex, uint32_t recordIndex,
                            const FileRecord& record) override;
  void startApplyPass() override;
  // Sync pass: makes the directories that received renames durable.
  MessageCode syncRecord(int16_t rootIndex, uint32_t recordIndex,
                         const FileRecord& record) override;
  // Journal pass: lists the records whose targets the apply pass will move.
  MessageCode journalRecord(int16_t rootIndex, uint32_t recordIndex,
                            const FileRecord& record) override;
  // Ends the journal pass: the last moving list is closed and everything the
  // journal names is made durable (msg::Ok, or the pass's code, or
  // msg::DiskFull).
  MessageCode finishJournal(MessageCode passResult) override;
  // Recovery of an interrupted run of the same patch (see PassHandler).
  bool openStaleFolder(int16_t rootIndex) override;
  MessageCode recoverRecord(int16_t rootIndex, uint32_t recordIndex,
                            const FileRecord& record) override;
  void closeStaleFolder(int16_t rootIndex) override;

 private:
  TransactionContext& context_;
};

// Whether the backup folder's directories down to the record's copy are
// there as real directories: NotReal when one of them is something else (a
// link, a file), or could not be made; NoRoom when the disk had no room
// for one.
enum class BackupPlace : uint8_t { Ready, NotReal, NoRoom };

// Makes the backup folder's directories down to the record's copy. With
// `make` false it only looks at the levels that are there already.
BackupPlace makeRealBackupDirectories(TransactionContext& context, const FileRecord& record,
                                      bool make = true);

}  // namespace ql
