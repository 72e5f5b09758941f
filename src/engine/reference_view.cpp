#include "engine/reference_view.h"

#include <cstring>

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
  pool_ = &pool;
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
  return active_;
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
  correctBlock(layout_, map_, start, bytes, count);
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
