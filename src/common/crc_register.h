// The one CRC-32 loop of the applier and the builder. Every CRC the patch stores is the raw
// register (started at 0xFFFFFFFF, never inverted at the end); zlib's and
// libdeflate's crc32 invert on the way in and on the way out, so inverting
// around the call cancels both and leaves the raw register.
//
// The POSIX stub takes libdeflate's (QL_LIBDEFLATE_CRC): its folding loop is
// about five times as fast as zlib's, on the decoder's short writes and on a
// container of hundreds of megabytes alike. The other hosts (DOS, Windows)
// use the zlib crc32 that their builds already carry.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(QL_LIBDEFLATE_CRC)
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace ql {

// The register's start value, for every CRC of the patch format.
inline constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

// Runs the raw register over `count` bytes, continuing from `reg`.
inline uint32_t crcRegisterUpdate(uint32_t reg, const uint8_t* bytes, size_t count) {
#if defined(QL_LIBDEFLATE_CRC)
  return ~static_cast<uint32_t>(libdeflate_crc32(~reg, bytes, count));
#else
  return ~static_cast<uint32_t>(crc32(~reg & 0xFFFFFFFFu, bytes, static_cast<uInt>(count)));
#endif
}

}  // namespace ql
