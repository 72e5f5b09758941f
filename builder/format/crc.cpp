#include "format/crc.h"

#include <algorithm>

namespace ql::builder {

// The register loop counts in 32 bits on some hosts; a buffer of more than
// that goes through it in parts.
uint32_t rawCrcUpdate(uint32_t reg, const uint8_t* bytes, size_t count) {
  constexpr size_t kMaxPart = size_t{1} << 30;
  while (count > 0) {
    const size_t part = std::min(count, kMaxPart);
    reg = crcRegisterUpdate(reg, bytes, part);
    bytes += part;
    count -= part;
  }
  return reg;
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
