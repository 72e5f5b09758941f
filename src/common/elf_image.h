// What the header of an ELF file (a POSIX program) tells of its length. The
// POSIX stub reads its own file with it, and qlbuild reads patches with it;
// freestanding, so that both take it from here.
#pragma once

#include <cstdint>

#include "common/little_endian.h"

namespace ql {

// The first bytes of an ELF file: the magic, then the class (1: 32-bit,
// 2: 64-bit) and the byte order (1: little-endian).
inline constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr uint32_t kElfHeaderSize = 64;

namespace elf_detail {

inline constexpr uint32_t kClassField = 4;
inline constexpr uint32_t kByteOrderField = 5;

// An offset field: 4 bytes in a 32-bit header, 8 in a 64-bit one.
inline uint64_t offsetField(const uint8_t* bytes, bool wide) {
  return wide ? littleEndian64(bytes) : littleEndian32(bytes);
}

}  // namespace elf_detail

// True when the first `count` bytes begin an ELF header of either class.
inline bool isElfImage(const uint8_t* head, uint32_t count) {
  if (count < 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (head[i] != kElfMagic[i]) return false;
  }
  return true;
}

// An ELF file ends with its section header table (the linker puts it last);
// the program header table and the segments lie before it. Both tables are
// taken, whichever ends later, so that an image without sections still
// tells its length. 0 when the bytes hold no little-endian ELF header.
inline uint32_t elfImageLength(const uint8_t* head, uint32_t count) {
  using elf_detail::offsetField;
  if (count < kElfHeaderSize || !isElfImage(head, count) || head[elf_detail::kByteOrderField] != 1) return 0;
  const uint8_t elfClass = head[elf_detail::kClassField];
  const bool wide = elfClass == 2;
  if (!wide && elfClass != 1) return 0;
  const uint64_t programTable = offsetField(head + (wide ? 0x20 : 0x1C), wide);
  const uint64_t sectionTable = offsetField(head + (wide ? 0x28 : 0x20), wide);
  const uint64_t programEntry = littleEndian16(head + (wide ? 0x36 : 0x2A));
  const uint64_t programCount = littleEndian16(head + (wide ? 0x38 : 0x2C));
  const uint64_t sectionEntry = littleEndian16(head + (wide ? 0x3A : 0x2E));
  const uint64_t sectionCount = littleEndian16(head + (wide ? 0x3C : 0x30));
  const uint64_t programEnd = programTable + programEntry * programCount;
  const uint64_t sectionEnd = sectionCount == 0 ? 0 : sectionTable + sectionEntry * sectionCount;
  const uint64_t end = programEnd > sectionEnd ? programEnd : sectionEnd;
  return end > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(end);
}

}  // namespace ql
