// State of the file update transaction that outlives one record.
#pragma once

#include <cstdint>

#include "engine/engine_state.h"
#include "engine/run_journal.h"

namespace ql {

// Records are told apart by their index in the container, which the pass
// driver hands every callback: the same record has the same index in every
// pass, whichever roots a pass could reach. What one pass notes about a
// record is found again by the others under that index, never under a
// place in the order of visits.

// False for a record beyond the tables: nothing may be done to a record
// whose state cannot be kept.
inline bool recordFits(uint32_t recordIndex) { return recordIndex < kMaxJournalRecords; }

// One bit per record, in 32-bit words: the DOS build has no runtime for
// 64-bit shifts, which clang calls out of line when it optimises for size.
class RecordBits {
 public:
  void clear() {
    for (uint32_t& word : bits_) word = 0;
  }
  void set(uint32_t recordIndex) {
    if (recordFits(recordIndex)) bits_[recordIndex / 32] |= bitOf(recordIndex);
  }
  void reset(uint32_t recordIndex) {
    if (recordFits(recordIndex)) bits_[recordIndex / 32] &= ~bitOf(recordIndex);
  }
  bool test(uint32_t recordIndex) const {
    return recordFits(recordIndex) && (bits_[recordIndex / 32] & bitOf(recordIndex)) != 0;
  }

 private:
  static uint32_t bitOf(uint32_t recordIndex) { return uint32_t{1} << (recordIndex % 32); }
  uint32_t bits_[kMaxJournalRecords / 32] = {};
};

// Which records of this run's apply pass moved a file into the backup
// folder. The rollback pass puts back exactly those files: a backup copy
// that an earlier run left behind is never mistaken for one of this run's.
class RollbackJournal {
 public:
  void reset() { moved_.clear(); }
  void markMoved(uint32_t recordIndex) { moved_.set(recordIndex); }
  // The record's file is back in its place.
  void markPutBack(uint32_t recordIndex) { moved_.reset(recordIndex); }
  bool moved(uint32_t recordIndex) const { return moved_.test(recordIndex); }

 private:
  RecordBits moved_;
};

// Which records the check pass staged a file for. The apply pass places
// exactly those: a staged file that merely failed to open is never taken
// for one that was not made.
class StagedRecords {
 public:
  void markStaged(uint32_t recordIndex) { staged_.set(recordIndex); }
  bool staged(uint32_t recordIndex) const { return staged_.test(recordIndex); }

 private:
  RecordBits staged_;
};

struct TransactionState {
  // Flips with every intermediate file, across records and roots, so that a
  // step never writes the file it reads.
  uint8_t intermediateToggle = 0;
  RollbackJournal journal;
  StagedRecords staged;
  // The backup folder levels that the last makeRealBackupDirectories made
  // (see MadeLevels): a move that then fails takes away those levels
  // again, never one that was there before.
  uint32_t backupLevelsMade = 0;
  // The directories the sync pass synced last. Records come in list order,
  // so a run of files in one directory (and its mirror in the backup folder,
  // which alternates with it) syncs each directory once.
  static constexpr int kRecentDirectories = 8;
  DosString recentlySynced[kRecentDirectories];
  int nextRecentSlot = 0;

  // The moving list the journal pass is writing, and the root it is for.
  JournalWriter movingList;
  int16_t movingListRoot = -1;
  bool movingListFailed = false;

  // Recovery of an interrupted run: the root whose PATCHn.TMP names are
  // being looked through and the next n to look at; the stale folder at
  // hand, its moving list and the next record index that list names.
  int16_t scanRoot = -1;
  int32_t scanNext = 0;
  DosString staleFolder;
  JournalReader staleMoves;
  bool staleMoveAhead = false;
  uint32_t staleMove = 0;
  // New files that the interrupted run had already put in place: they are
  // not staged and placed again, which would push the user's old copy out
  // of the backup folder.
  RecordBits placedBefore;
};

struct TransactionContext : EngineContext {
  TransactionState& transaction;
};

}  // namespace ql
