// State of the file update transaction that outlives one record.
#pragma once

#include <cstdint>

#include "engine/engine_state.h"

namespace ql {

// Which records of this run's apply pass moved a file into the backup
// folder, by their place in the pass (all roots, list order). The rollback
// pass puts back exactly those files: a backup copy that an earlier run left
// behind is never mistaken for one of this run's.
class RollbackJournal {
 public:
  static constexpr uint32_t kCapacity = 65536;  // records per patch

  void reset() {
    for (uint64_t& word : moved_) word = 0;
    recordsApplied_ = 0;
  }
  // The apply pass takes a place for every record it visits; false when the
  // journal is full, so that nothing is moved that could not be put back.
  bool beginRecord(uint32_t& place) {
    if (recordsApplied_ == kCapacity) return false;
    place = recordsApplied_++;
    return true;
  }
  void markMoved(uint32_t place) { moved_[place / 64] |= uint64_t{1} << (place % 64); }
  bool moved(uint32_t place) const {
    return place < recordsApplied_ && (moved_[place / 64] >> (place % 64)) & 1;
  }
  uint32_t recordsApplied() const { return recordsApplied_; }

 private:
  uint64_t moved_[kCapacity / 64] = {};
  uint32_t recordsApplied_ = 0;
};

// Which records the check pass staged a file for, by their place in the
// pass (all roots, list order; the apply pass visits them in the same
// order). The apply pass places exactly those: a staged file that merely
// failed to open is never taken for one that was not made.
class StagedRecords {
 public:
  static constexpr uint32_t kCapacity = RollbackJournal::kCapacity;

  // The next record's place; false once the table is full.
  bool beginRecord(uint32_t& place) {
    if (recordsChecked_ == kCapacity) return false;
    place = recordsChecked_++;
    return true;
  }
  void markStaged(uint32_t place) { staged_[place / 64] |= uint64_t{1} << (place % 64); }
  bool staged(uint32_t place) const {
    return place < recordsChecked_ && (staged_[place / 64] >> (place % 64)) & 1;
  }

 private:
  uint64_t staged_[kCapacity / 64] = {};
  uint32_t recordsChecked_ = 0;
};

struct TransactionState {
  // Flips with every intermediate file, across records and roots, so that a
  // step never writes the file it reads.
  uint8_t intermediateToggle = 0;
  RollbackJournal journal;
  StagedRecords staged;
  // The rollback pass's place in the apply pass's order.
  uint32_t rollbackPlace = 0;
  // The sync pass's place, and the directories it synced last. Records come
  // in list order, so a run of files in one directory (and its mirror in the
  // backup folder, which alternates with it) syncs each directory once.
  static constexpr int kRecentDirectories = 8;
  uint32_t syncPlace = 0;
  DosString recentlySynced[kRecentDirectories];
  int nextRecentSlot = 0;
};

struct TransactionContext : EngineContext {
  TransactionState& transaction;
};

}  // namespace ql
