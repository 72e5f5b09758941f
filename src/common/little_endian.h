// Integers in the payload, the container, the run journal and the x86
// executables that the reference scanner reads are little-endian: these are
// the one reader and writer of that order, for the applier and the builder
// alike.
#pragma once

#include <cstdint>

namespace ql {

inline uint16_t littleEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline uint32_t littleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline uint64_t littleEndian64(const uint8_t* bytes) {
  return static_cast<uint64_t>(littleEndian32(bytes)) | (static_cast<uint64_t>(littleEndian32(bytes + 4)) << 32);
}

inline void putLittleEndian16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

inline void putLittleEndian32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void putLittleEndian64(uint8_t* bytes, uint64_t value) {
  putLittleEndian32(bytes, static_cast<uint32_t>(value));
  putLittleEndian32(bytes + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace ql
