// What each pass does with each record: check (stage every new version),
// apply (back up and place), roll back, sync, clean up.
#pragma once

#include "engine/pass_driver.h"
#include "transaction/transaction_state.h"

namespace ql {

// Check pass: builds each new version completely in the root's temporary
// folder before anything in the target directory is touched.
MessageCode checkRecord(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                        RecordKind kind);

// Apply pass: the target goes to the backup folder, the staged file takes
// its place (0, 7, 8, 38).
MessageCode applyRecord(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                        RecordKind kind);
// Makes the backup folder's directories down to the current record's copy;
// false when one of them is not a real directory (a link, a file).
bool makeRealBackupDirectories(TransactionContext& context);
// Rollback pass: puts back what this run's apply pass moved away.
MessageCode rollbackRecord(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                           RecordKind kind);
// Journal pass: lists the records whose targets the apply pass will move.
MessageCode journalRecord(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                          RecordKind kind);
// Ends the journal pass: the last moving list is closed and everything the
// journal names is made durable (0, or the pass's code, or 39).
MessageCode finishJournal(TransactionContext& context, MessageCode passResult);
// Recovery of an interrupted run of the same patch (see PassHandler).
bool openStaleFolder(TransactionContext& context, int16_t rootIndex);
MessageCode recoverRecord(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                          RecordKind kind);
void closeStaleFolder(TransactionContext& context, int16_t rootIndex);
// Sync pass: makes the directories that received renames durable.
MessageCode syncRecord(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                       RecordKind kind);
// Cleanup pass: deletes staged files that are left, and emptied folders.
MessageCode cleanupRecord(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                          RecordKind kind);

// The five callbacks for the pass driver.
class TransactionPasses : public PassHandler {
 public:
  explicit TransactionPasses(TransactionContext& context) : context_(context) {}
  MessageCode checkRecord(int16_t rootIndex, uint32_t recordIndex, RecordKind kind) override {
    return ql::checkRecord(context_, rootIndex, recordIndex, kind);
  }
  MessageCode applyRecord(int16_t rootIndex, uint32_t recordIndex, RecordKind kind) override {
    return ql::applyRecord(context_, rootIndex, recordIndex, kind);
  }
  MessageCode rollbackRecord(int16_t rootIndex, uint32_t recordIndex, RecordKind kind) override {
    return ql::rollbackRecord(context_, rootIndex, recordIndex, kind);
  }
  MessageCode cleanupRecord(int16_t rootIndex, uint32_t recordIndex, RecordKind kind) override {
    return ql::cleanupRecord(context_, rootIndex, recordIndex, kind);
  }
  MessageCode syncRecord(int16_t rootIndex, uint32_t recordIndex, RecordKind kind) override {
    return ql::syncRecord(context_, rootIndex, recordIndex, kind);
  }
  MessageCode journalRecord(int16_t rootIndex, uint32_t recordIndex, RecordKind kind) override {
    return ql::journalRecord(context_, rootIndex, recordIndex, kind);
  }
  MessageCode finishJournal(MessageCode passResult) override {
    return ql::finishJournal(context_, passResult);
  }
  bool openStaleFolder(int16_t rootIndex) override {
    return ql::openStaleFolder(context_, rootIndex);
  }
  MessageCode recoverRecord(int16_t rootIndex, uint32_t recordIndex, RecordKind kind) override {
    return ql::recoverRecord(context_, rootIndex, recordIndex, kind);
  }
  void closeStaleFolder(int16_t rootIndex) override { ql::closeStaleFolder(context_, rootIndex); }
  void startApplyPass() override;

 private:
  TransactionContext& context_;
};

}  // namespace ql
