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
// Rollback pass: puts back what this run's apply pass moved away.
MessageCode rollbackRecord(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                           RecordKind kind);
// Sync pass: makes the directories that received renames durable.
MessageCode syncRecord(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                       RecordKind kind);
// Cleanup pass: deletes staged files that are left, and emptied folders.
MessageCode cleanupRecord(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                          RecordKind kind);

// The paths of the current record.
DosString targetPath(TransactionContext& context);
DosString stagedPath(TransactionContext& context, int16_t rootIndex);
DosString backupPath(TransactionContext& context);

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
  void startApplyPass() override;

 private:
  TransactionContext& context_;
};

}  // namespace ql
