// Small executables built byte by byte for the tests of the reference
// scanner and of patches that carry reference transforms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/little_endian.h"

namespace ql::testsupport {

inline constexpr uint32_t kSampleCodeAt = 0x1000;  // file offset and address alike
inline constexpr uint32_t kSampleDataAt = 0x3000;
inline constexpr uint32_t kSampleTableAt = 0x4000;

inline void putLittleEndian64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) {
  putLittleEndian32(bytes.data() + at, static_cast<uint32_t>(value));
  putLittleEndian32(bytes.data() + at + 4, static_cast<uint32_t>(value >> 32));
}

// One ELF64 section header at `at`: type PROGBITS, loaded, executable or
// not, at the same file offset and address.
inline void putElfSection(std::vector<uint8_t>& image, size_t at, uint32_t offset, uint32_t size, bool code) {
  putLittleEndian32(image.data() + at + 4, 1);
  putLittleEndian64(image, at + 8, code ? 0x6 : 0x2);
  putLittleEndian64(image, at + 0x10, offset);
  putLittleEndian64(image, at + 0x18, offset);
  putLittleEndian64(image, at + 0x20, size);
}

// A minimal x86-64 shared object: the ELF header, `code` (at most 0x2000
// bytes) at 0x1000, `data` (at most 0x1000) at 0x3000, and a section table
// of three entries (the empty one first) at 0x4000.
inline std::vector<uint8_t> elfImage(const std::vector<uint8_t>& code, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> image(kSampleTableAt + 3 * 64, 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(image.data(), ident, sizeof ident);
  putLittleEndian16(image.data() + 16, 3);   // shared object
  putLittleEndian16(image.data() + 18, 62);  // x86-64
  putLittleEndian64(image, 0x28, kSampleTableAt);
  putLittleEndian16(image.data() + 0x3A, 64);
  putLittleEndian16(image.data() + 0x3C, 3);
  std::copy(code.begin(), code.end(), image.begin() + kSampleCodeAt);
  std::copy(data.begin(), data.end(), image.begin() + kSampleDataAt);
  putElfSection(image, kSampleTableAt + 64, kSampleCodeAt, static_cast<uint32_t>(code.size()), true);
  putElfSection(image, kSampleTableAt + 128, kSampleDataAt, static_cast<uint32_t>(data.size()), false);
  return image;
}

}  // namespace ql::testsupport
