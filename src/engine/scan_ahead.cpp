#include "engine/scan_ahead.h"

#include <cstring>

namespace ql {
namespace {

// The count of a block of a source scanned whole whose changes a helper
// could not take: a block has at most kScanAheadChanges.
constexpr uint16_t kUnscanned = UINT16_MAX;
static_assert(kScanAheadChanges < kUnscanned);

// The first block of the lane that starts at `first` past `reading`.
uint32_t laneBlockAfter(uint32_t reading, uint32_t first) {
  const uint32_t from = reading + 1;
  return from + (first + kScanAheadLanes - from % kScanAheadLanes) % kScanAheadLanes;
}

}  // namespace

void ScanAhead::startHelpers(FilePool& pool, FileHandle source, uint32_t sourceSize, const ImageLayout& layout,
                             const ReferenceMap& map) {
  area_ = pool.platform().scanAheadArea();
  blocks_ = static_cast<uint32_t>((uint64_t{sourceSize} + kReferenceBlockSize - 1) / kReferenceBlockSize);
  if (area_ == nullptr || blocks_ < kScanAheadLeastBlocks) return;
  whole_ = blocks_ <= kWholeScanBlocks;
  pool_ = &pool;
  source_ = source;
  sourceSize_ = sourceSize;
  layout_ = &layout;
  map_ = &map;
  reading_.store(0, std::memory_order_relaxed);
  followed_ = 0;
  lastTaken_ = 0;
  stopping_.store(false, std::memory_order_relaxed);
  for (uint32_t i = 0; i < kScanAheadLanes; ++i) {
    Lane& lane = lanes_[i];
    lane.owner = this;
    lane.first = i;
    lane.head.store(0, std::memory_order_relaxed);
    lane.tail.store(0, std::memory_order_relaxed);
  }
  // A lane whose helper does not start only leaves its blocks to the view.
  for (Lane& lane : lanes_) {
    if (pool.platform().startHelper(runLane, &lane)) running_ = true;
  }
}

void ScanAhead::stopHelpers() {
  stopping_.store(true, std::memory_order_release);
  pool_->platform().joinHelpers();
  running_ = false;
}

// The helpers follow the runs of blocks the view reads one after the
// other: a block moves them when it continues a run, or lies a little
// ahead of where they are, and not when it is one read out of the way.
// Rooms behind where they are, or far ahead of it, are emptied from the
// front; the block asked for may lie behind rooms still ahead, where its
// helper began again after the view went back. A room taken stays full
// until the next call, since the helper fills only rooms behind the front.
bool ScanAhead::takeReady(uint32_t block, BlockChanges& changes) {
  if (block == lastTaken_ + 1 || (block > followed_ && block - followed_ <= kReach)) {
    followed_ = block;
    reading_.store(block, std::memory_order_relaxed);
  }
  lastTaken_ = block;
  Lane& lane = lanes_[block % kScanAheadLanes];
  uint32_t head = lane.head.load(std::memory_order_relaxed);
  const uint32_t tail = lane.tail.load(std::memory_order_acquire);
  const uint32_t from = followed_;
  const auto passed = [from](const ScannedBlock& scanned) {
    return scanned.block < from || scanned.block - from > kReach;
  };
  while (head != tail && passed(room(lane, head))) ++head;
  lane.head.store(head, std::memory_order_release);
  for (uint32_t at = head; at != tail; ++at) {
    const ScannedBlock& scanned = room(lane, at);
    if (scanned.block == block) {
      changes = BlockChanges{scanned.changePlace, scanned.changeAmount, scanned.count};
      return scanned.usable;
    }
  }
  return false;
}

// A block of a source scanned whole is there once its helper has done it.
bool ScanAhead::takeScanned(uint32_t block, BlockChanges& changes) {
  const uint32_t lane = block % kScanAheadLanes;
  if (block / kScanAheadLanes >= lanes_[lane].tail.load(std::memory_order_acquire)) return false;
  const ScannedSource& whole = area_->whole;
  const uint32_t count = whole.blockCount[block];
  const uint32_t first = whole.blockFirst[block];
  changes = BlockChanges{whole.changePlace[lane] + first, whole.changeAmount[lane] + first, count};
  return count != kUnscanned;
}

// Front to back, every kScanAheadLanes-th block; a helper whose changes
// fill its room stops there, leaving the rest to the view.
void ScanAhead::scanWhole(Lane& lane) {
  ScanAhead& ahead = *lane.owner;
  ScannedSource& whole = ahead.area_->whole;
  ScannedBlock& scratch = ahead.room(lane, 0);
  uint8_t bytes[kReferenceBlockSize];
  uint32_t used = 0;
  for (uint32_t block = lane.first; block < ahead.blocks_; block += kScanAheadLanes) {
    if (ahead.stopping_.load(std::memory_order_acquire)) return;
    ahead.scanInto(scratch, block, bytes);
    if (scratch.count > kWholeScanChanges - used) return;
    std::memcpy(whole.changePlace[lane.first] + used, scratch.changePlace, scratch.count * sizeof(uint16_t));
    std::memcpy(whole.changeAmount[lane.first] + used, scratch.changeAmount, scratch.count * sizeof(uint32_t));
    whole.blockFirst[block] = used;
    whole.blockCount[block] = scratch.usable ? scratch.count : kUnscanned;
    used += scratch.count;
    lane.tail.store(lane.tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
}

// A helper follows the view: it starts again just past the block the view
// reads whenever the view went back, or is ahead of the helper, or far
// behind; it rests while its ring is full or the source is done.
void ScanAhead::runLane(void* context) {
  Lane& lane = *static_cast<Lane*>(context);
  ScanAhead& ahead = *lane.owner;
  if (ahead.whole_) {
    scanWhole(lane);
    return;
  }
  uint8_t bytes[kReferenceBlockSize];
  uint32_t next = lane.first;
  uint32_t seen = 0;
  while (!ahead.stopping_.load(std::memory_order_acquire)) {
    const uint32_t reading = ahead.reading_.load(std::memory_order_relaxed);
    if (next <= reading || next - reading > kReach || reading < seen) next = laneBlockAfter(reading, lane.first);
    seen = reading;
    const uint32_t tail = lane.tail.load(std::memory_order_relaxed);
    if (next >= ahead.blocks_ || tail - lane.head.load(std::memory_order_acquire) == kScanAheadDepth) {
      ahead.pool_->platform().pauseHelper();
      continue;
    }
    ahead.scanInto(ahead.room(lane, tail), next, bytes);
    lane.tail.store(tail + 1, std::memory_order_release);
    next += kScanAheadLanes;
  }
}

void ScanAhead::noteChange(void* context, uint32_t place, uint8_t width, int64_t delta) {
  ScannedBlock& scanned = *static_cast<ScannedBlock*>(context);
  if (!scanned.usable) return;
  if (scanned.count == kScanAheadChanges ||
      !encodeChange(place % kReferenceBlockSize, width, delta, scanned.changePlace[scanned.count],
                    scanned.changeAmount[scanned.count])) {
    scanned.usable = false;
    return;
  }
  ++scanned.count;
}

// The bytes are the helper's own copy, read past the main thread's cache.
void ScanAhead::scanInto(ScannedBlock& scanned, uint32_t block, uint8_t* bytes) const {
  const uint32_t start = block * kReferenceBlockSize;
  const uint32_t left = sourceSize_ - start;
  const uint32_t count = left < kReferenceBlockSize ? left : kReferenceBlockSize;
  scanned.block = block;
  scanned.count = 0;
  scanned.usable = pool_->readAt(source_, start, bytes, count);
  if (!scanned.usable) return;
  const CorrectionSink sink{noteChange, &scanned};
  correctBlock(*layout_, *map_, start, bytes, count, &sink);
}

}  // namespace ql
