#include "format/crc.h"

#include <algorithm>

#if !defined(QL_LIBDEFLATE_CRC)
#error "the writer's CRC runs whole buffers through libdeflate's size_t count"
#endif

namespace ql::builder {

// The writer builds with libdeflate's CRC, whose count is a size_t, so a
// buffer of any size goes through in one call.
uint32_t rawCrcUpdate(uint32_t reg, const uint8_t* bytes, size_t count) {
  return crcRegisterUpdate(reg, bytes, count);
}

// Whole-buffer form for the common case of a complete file version.
uint32_t rawCrc(const uint8_t* bytes, size_t count) { return rawCrcUpdate(kCrcStart, bytes, count); }

// Span form, so vectors and slices need no pointer arithmetic at call sites.
uint32_t rawCrc(std::span<const uint8_t> bytes) { return rawCrc(bytes.data(), bytes.size()); }

// Mirrors the applier's file checksum with an excluded region: the bytes
// before the region, then directly the bytes behind it.
uint32_t rawCrcExcluding(std::span<const uint8_t> bytes, uint32_t start, uint32_t length) {
  if (length == 0) return rawCrc(bytes);
  const size_t size = bytes.size();
  const size_t headEnd = std::min<size_t>(start, size);
  const size_t tailStart = std::min<size_t>(static_cast<size_t>(start) + length, size);
  uint32_t reg = rawCrcUpdate(kCrcStart, bytes.data(), headEnd);
  return rawCrcUpdate(reg, bytes.data() + tailStart, size - tailStart);
}

}  // namespace ql::builder
