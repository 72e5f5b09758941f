// What the header of an ELF file (a POSIX program) tells of its length and
// tables, and the ELF facts the reference scanner reads sections by. The
// POSIX stub reads its own file with it, qlbuild reads patches with it, and
// the scanner reads executables; freestanding, so that all take it from here.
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
inline constexpr uint16_t kMachineX86 = 3;
inline constexpr uint16_t kMachineX86_64 = 62;

// Section flags and types, and the program header of the unwind table.
inline constexpr uint32_t kShfAlloc = 0x2;
inline constexpr uint32_t kShfExecute = 0x4;
inline constexpr uint32_t kShtNobits = 8;
inline constexpr uint32_t kPtGnuEhFrame = 0x6474E550;

// .eh_frame_hdr as GCC and the linkers write it: version 1, its frame
// pointer pc-relative, its count a plain 4-byte number, its table sorted
// pairs of 4-byte values relative to the header itself.
inline constexpr uint8_t kEhFrameHdrVersion = 1;
inline constexpr uint8_t kDwarfPcRelSdata4 = 0x1B;
inline constexpr uint8_t kDwarfUdata4 = 0x03;
inline constexpr uint8_t kDwarfDataRelSdata4 = 0x3B;
inline constexpr uint32_t kEhFrameHdrTableAt = 12;

// An offset field: 4 bytes in a 32-bit header, 8 in a 64-bit one.
inline uint64_t offsetField(const uint8_t* bytes, bool wide) {
  return wide ? littleEndian64(bytes) : littleEndian32(bytes);
}

}  // namespace elf_detail

// Where one of the header's two tables lies in the file: the program
// header table (the segments) or the section header table.
struct ElfTable {
  uint64_t at = 0;
  uint32_t entrySize = 0;
  uint32_t entries = 0;
  uint64_t end() const { return at + uint64_t{entrySize} * entries; }
};

// The tables as the header of either class names them.
inline ElfTable elfProgramTable(const uint8_t* head, bool wide) {
  return {elf_detail::offsetField(head + (wide ? 0x20 : 0x1C), wide), littleEndian16(head + (wide ? 0x36 : 0x2A)),
          littleEndian16(head + (wide ? 0x38 : 0x2C))};
}

inline ElfTable elfSectionTable(const uint8_t* head, bool wide) {
  return {elf_detail::offsetField(head + (wide ? 0x28 : 0x20), wide), littleEndian16(head + (wide ? 0x3A : 0x2E)),
          littleEndian16(head + (wide ? 0x3C : 0x30))};
}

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
  if (count < kElfHeaderSize || !isElfImage(head, count) || head[elf_detail::kByteOrderField] != 1) return 0;
  const uint8_t elfClass = head[elf_detail::kClassField];
  const bool wide = elfClass == 2;
  if (!wide && elfClass != 1) return 0;
  const ElfTable sections = elfSectionTable(head, wide);
  const uint64_t programEnd = elfProgramTable(head, wide).end();
  const uint64_t sectionEnd = sections.entries == 0 ? 0 : sections.end();
  const uint64_t end = programEnd > sectionEnd ? programEnd : sectionEnd;
  return end > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(end);
}

}  // namespace ql
