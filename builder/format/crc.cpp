#include "format/crc.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace ql::builder {

// zlib's crc32 inverts on the way in and out; complementing its input and
// output turns it into the plain register the patch stores.
uint32_t rawCrcUpdate(uint32_t reg, const uint8_t* bytes, size_t count) {
  uLong value = ~static_cast<uLong>(reg) & 0xFFFFFFFFUL;
  while (count > 0) {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(count, UINT_MAX));
    value = crc32(value, bytes, chunk);
    bytes += chunk;
    count -= chunk;
  }
  return static_cast<uint32_t>(~value);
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
