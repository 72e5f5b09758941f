// Blocks of the corrected view (engine/reference_view.h) scanned ahead of
// the decoder on helper threads.
//
// The first scan of a block costs more than everything else the decoder
// does with its bytes. Helpers of the host (Platform::startHelper) take it
// off the decoder's thread, helper i every kScanAheadLanes-th block from
// block i, in one of two ways:
// - A source of at most kWholeScanBlocks blocks is scanned whole, front to
//   back, each helper keeping its blocks' changes (ScannedSource): a delta
//   that reads it in scattered places finds most blocks scanned.
// - A larger one is read mostly block after block: the helpers follow the
//   runs of blocks the view reads one after the other and scan just ahead,
//   each into a ring of kScanAheadDepth rooms that it fills and the view
//   empties.
// The view adds the changes a helper found as it adds those of its record.
// A block's changes follow from its bytes, the layout and the map alone,
// so a helper finds what the view's own scan would: a block the helpers
// have not reached the view scans itself, and neither side ever waits for
// the other.
#pragma once

#include <atomic>
#include <cstdint>

#include "dosfs/file_pool.h"
#include "engine/reference_scanner.h"
#include "platform/target_limits.h"

namespace ql {

// A change as the view's record and the helpers keep it: its place in the
// block, with kWideChange for an 8-byte value, and the amount added, modulo
// 2^32 for a 4-byte value and as a signed 32-bit amount for an 8-byte one.
inline constexpr uint16_t kWideChange = 0x8000;

// The kept form of one change; false for an 8-byte value moved by more
// than a signed 32-bit amount (one range's shift always fits).
inline bool encodeChange(uint32_t within, uint8_t width, int64_t delta, uint16_t& place, uint32_t& amount) {
  if (width != 4 && (delta < INT32_MIN || delta > INT32_MAX)) return false;
  place = static_cast<uint16_t>(within | (width == 8 ? kWideChange : 0));
  amount = static_cast<uint32_t>(static_cast<uint64_t>(delta));
  return true;
}

// The changes of one block as a helper found them.
struct BlockChanges {
  const uint16_t* places = nullptr;
  const uint32_t* amounts = nullptr;
  uint32_t count = 0;
};

class ScanAhead {
 public:
  ScanAhead() = default;
  ScanAhead(const ScanAhead&) = delete;
  ScanAhead& operator=(const ScanAhead&) = delete;
  ~ScanAhead() { stop(); }

  // Starts the helpers over an open source, where the host has them and
  // the source is large enough to pay for them; none may be running.
  // `layout` and `map` are read by the helpers and must stay as they are
  // until stop().
  void start(FilePool& pool, FileHandle source, uint32_t sourceSize, const ImageLayout& layout,
             const ReferenceMap& map) {
    if constexpr (kHostScansAhead) startHelpers(pool, source, sourceSize, layout, map);
  }

  // Tells the helpers that the view reads `block` now, and gives the
  // changes a helper found in it; false when none has them. What it gives
  // stays valid until the next call.
  bool take(uint32_t block, BlockChanges& changes) {
    if constexpr (kHostScansAhead) return running_ && (whole_ ? takeScanned(block, changes) : takeReady(block, changes));
    return false;
  }

  // Stops the helpers and waits for them to return.
  void stop() {
    if (running_) stopHelpers();
  }

 private:
  // One helper's ring: it fills rooms at `tail` and the view empties them
  // at `head`, each side moving only its own counter. Where the source is
  // scanned whole, `tail` counts the lane's blocks done, in order, and the
  // first room is the helper's scratch.
  struct Lane {
    ScanAhead* owner = nullptr;
    uint32_t first = 0;  // the lane's first block
    std::atomic<uint32_t> head{0};
    std::atomic<uint32_t> tail{0};
  };
  // Blocks farther than this ahead of the view's are of no use yet.
  static constexpr uint32_t kReach = kScanAheadLanes * kScanAheadDepth;

  void startHelpers(FilePool& pool, FileHandle source, uint32_t sourceSize, const ImageLayout& layout,
                    const ReferenceMap& map);
  bool takeReady(uint32_t block, BlockChanges& changes);
  bool takeScanned(uint32_t block, BlockChanges& changes);
  static void scanWhole(Lane& lane);
  void stopHelpers();
  static void runLane(void* lane);
  static void noteChange(void* scanned, uint32_t place, uint8_t width, int64_t delta);
  void scanInto(ScannedBlock& scanned, uint32_t block, uint8_t* bytes) const;
  ScannedBlock& room(const Lane& lane, uint32_t at) const {
    return area_->lanes[lane.first][at % kScanAheadDepth];
  }

  FilePool* pool_ = nullptr;
  FileHandle source_ = 0;
  uint32_t sourceSize_ = 0;
  uint32_t blocks_ = 0;
  const ImageLayout* layout_ = nullptr;
  const ReferenceMap* map_ = nullptr;
  ScanAheadArea* area_ = nullptr;
  Lane lanes_[kScanAheadLanes];
  std::atomic<uint32_t> reading_{0};  // the block the helpers follow
  uint32_t followed_ = 0;             // the same, as the view keeps it
  uint32_t lastTaken_ = 0;
  std::atomic<bool> stopping_{false};
  bool running_ = false;
  bool whole_ = false;  // the source is scanned whole (ScannedSource)
};

}  // namespace ql
