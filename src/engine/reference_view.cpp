#include "engine/reference_view.h"

#include <cstring>

#include "common/little_endian.h"

namespace ql {
namespace {

struct SourceFile {
  FilePool* pool;
  FileHandle file;
};

// The scanner reads the old file's headers and section table through this.
bool readSource(void* context, uint32_t offset, uint8_t* buffer, uint32_t count) {
  const SourceFile& source = *static_cast<const SourceFile*>(context);
  return source.pool->seekTo(source.file, offset) == 0 && source.pool->readExact(source.file, buffer, count);
}

}  // namespace

// The kind is told from the file itself, so a transform meant for another
// executable is refused; so is a map that reaches past the old image.
bool ReferenceView::start(FilePool& pool, FileHandle source, uint32_t sourceSize, uint32_t targetSize,
                          const StepTransform& transform) {
  ahead_.stop();  // before anything the helpers read changes
  pool_ = &pool;
  record_ = pool.platform().viewRecordArea();
  source_ = source;
  sourceSize_ = sourceSize;
  for (uint32_t& cached : cached_) cached = UINT32_MAX;
  active_ = false;
  map_ = ReferenceMap{transform.ranges, transform.rangeCount};
  if (transform.sourceSize != sourceSize || transform.targetSize != targetSize) return false;
  SourceFile file{&pool, source};
  readImageLayout(ImageReader{readSource, &file}, sourceSize, layout_);
  if (layout_.kind != transform.kind || transform.rangeCount == 0) return false;
  const ReferenceRange& last = transform.ranges[transform.rangeCount - 1];
  active_ = uint64_t{last.start} + last.length <= imageSpan(layout_);
  if (active_) {
    indexMap(map_, mapIndex_, kMapBuckets);
    forgetChanges();
    ahead_.start(pool, source, sourceSize, layout_, map_);
  }
  return active_;
}

// Out of line: the loop over every block's entry is long where this file
// is built for speed, and three places empty the record.
[[gnu::noinline]] void ReferenceView::forgetChanges() {
  if (record_ == nullptr) return;
  for (uint32_t& first : record_->blockFirst) first = kNotRecorded;
  changesUsed_ = 0;
}

// A change that finds the record full, or that its form cannot hold, makes
// the record start again once the block's scan is done.
void ReferenceView::record(void* context, uint32_t place, uint8_t width, int64_t delta) {
  ReferenceView& view = *static_cast<ReferenceView*>(context);
  ViewRecordArea& area = *view.record_;
  if (view.changesUsed_ == kViewRecordedChanges ||
      !encodeChange(place - view.recordingStart_, width, delta, area.changePlace[view.changesUsed_],
                    area.changeAmount[view.changesUsed_])) {
    view.recordFull_ = true;
    return;
  }
  ++view.changesUsed_;
}

namespace {

// The changes are added in the order the scan made them, so the bytes come
// out as the scan left them.
void applyChanges(uint8_t* bytes, const uint16_t* places, const uint32_t* amounts, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* p = bytes + (places[i] & ~kWideChange);
    const uint32_t amount = amounts[i];
    if ((places[i] & kWideChange) != 0) {
      const int64_t wide = static_cast<int32_t>(amount);
      putLittleEndian64(p, littleEndian64(p) + static_cast<uint64_t>(wide));
    } else {
      putLittleEndian32(p, littleEndian32(p) + amount);
    }
  }
}

}  // namespace

// As a scan that finds the record full, changes that do not fit make it
// start again.
void ReferenceView::keepChanges(uint32_t block, const BlockChanges& changes) {
  ViewRecordArea& area = *record_;
  if (changes.count > kViewRecordedChanges - changesUsed_) {
    forgetChanges();
    return;
  }
  std::memcpy(area.changePlace + changesUsed_, changes.places, changes.count * sizeof changes.places[0]);
  std::memcpy(area.changeAmount + changesUsed_, changes.amounts, changes.count * sizeof changes.amounts[0]);
  area.blockFirst[block] = changesUsed_;
  area.blockCount[block] = static_cast<uint16_t>(changes.count);
  changesUsed_ += changes.count;
}

// A block comes corrected by its recorded changes, by those a helper found,
// or by a scan, which records them. The helpers hear only of the blocks
// that are not recorded, so they follow the blocks read for the first time
// and leave alone the stretches the decoder comes back to.
void ReferenceView::correct(uint32_t block, uint8_t* bytes, uint32_t count) {
  const bool recording = record_ != nullptr && block < kViewRecordedBlocks;
  if (recording && record_->blockFirst[block] != kNotRecorded) {
    const uint32_t first = record_->blockFirst[block];
    applyChanges(bytes, record_->changePlace + first, record_->changeAmount + first, record_->blockCount[block]);
    return;
  }
  BlockChanges scanned;
  if (ahead_.take(block, scanned)) {
    applyChanges(bytes, scanned.places, scanned.amounts, scanned.count);
    if (recording) keepChanges(block, scanned);
    return;
  }
  const uint32_t start = block * kReferenceBlockSize;
  if (!recording) {
    correctBlock(layout_, map_, start, bytes, count);
    return;
  }
  ViewRecordArea& area = *record_;
  const uint32_t used = changesUsed_;
  recordingStart_ = start;
  recordFull_ = false;
  const CorrectionSink sink{record, this};
  correctBlock(layout_, map_, start, bytes, count, &sink);
  if (recordFull_) {
    forgetChanges();
    return;
  }
  area.blockFirst[block] = used;
  area.blockCount[block] = static_cast<uint16_t>(changesUsed_ - used);
}

const uint8_t* ReferenceView::load(uint32_t block) {
  const uint32_t slot = block % kSlots;
  uint8_t* bytes = blocks_[slot];
  if (cached_[slot] == block) return bytes;
  const uint32_t start = block * kReferenceBlockSize;
  const uint32_t left = sourceSize_ - start;
  const uint32_t count = left < kReferenceBlockSize ? left : kReferenceBlockSize;
  cached_[slot] = UINT32_MAX;
  if (pool_->seekTo(source_, start) != 0 || !pool_->readExact(source_, bytes, count)) return nullptr;
  correct(block, bytes, count);
  cached_[slot] = block;
  return bytes;
}

bool ReferenceView::read(uint8_t* buffer, uint32_t position, uint32_t count) {
  while (count > 0) {
    const uint32_t block = position / kReferenceBlockSize;
    const uint8_t* bytes = load(block);
    if (bytes == nullptr) return false;
    const uint32_t within = position - block * kReferenceBlockSize;
    const uint32_t take = count < kReferenceBlockSize - within ? count : kReferenceBlockSize - within;
    std::memcpy(buffer, bytes + within, take);
    buffer += take;
    position += take;
    count -= take;
  }
  return true;
}

}  // namespace ql
