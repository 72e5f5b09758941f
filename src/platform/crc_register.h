// The one CRC-32 loop of the applier and the builder, and the host's choice
// of where it comes from. Every CRC the patch stores is the raw register
// (started at 0xFFFFFFFF, never inverted at the end); zlib's and
// libdeflate's crc32 invert on the way in and on the way out, so inverting
// around the call cancels both and leaves the raw register.
//
// The POSIX build takes libdeflate's (QL_LIBDEFLATE_CRC), whose folding loop
// is several times as fast as zlib's byte table. The Windows build takes
// the crc32 of the zlib it links; the DOS build names zlib's crc32 too, and
// its runtime (dos_runtime.cpp) defines that as a bitwise loop, since the
// zlib part of that build is its inflate alone.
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
