// What the headers of a PE file (a Windows program) tell of its layout: the
// length of the program image and the certificate table that a signer
// (Authenticode) appends behind everything else, and the PE facts the
// reference scanner reads sections by. The Windows stub reads its own file
// with it, qlbuild reads patches with it, and the scanner reads executables;
// freestanding, so that all take it from here.
#pragma once

#include <cstdint>

#include "common/little_endian.h"

namespace ql {

// The bytes at the start of a program file that the layout is read from:
// enough for the headers and the section table of any usual PE file.
inline constexpr uint32_t kPeHeadSize = 1024;

struct PeLayout {
  // The end of the last section's raw data (at least the end of the
  // headers); 0 when the section table lies beyond the bytes given.
  uint32_t imageLength = 0;
  // The certificate table (the security data directory): its file offset
  // and size; a size of 0 when the file carries none.
  uint32_t certificateStart = 0;
  uint32_t certificateLength = 0;
};

namespace pe_detail {

inline constexpr uint32_t kNtHeaderField = 0x3C;      // e_lfanew in the MZ header
inline constexpr uint32_t kFileHeaderSize = 24;       // "PE\0\0" and the COFF header
inline constexpr uint16_t kMagicPe32 = 0x10B;
inline constexpr uint16_t kMagicPe32Plus = 0x20B;
inline constexpr uint32_t kSecurityDirectory = 4;
inline constexpr uint32_t kExceptionDirectory = 3;
inline constexpr uint32_t kSectionEntrySize = 40;
inline constexpr uint16_t kMachineI386 = 0x14C;
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionDiscardable = 0x02000000;

// The end of the last section's raw data, or of the headers when that lies
// later; 0 when the section table is not all within `count`.
inline uint32_t imageEnd(const uint8_t* head, uint32_t count, uint32_t sectionTable,
                         uint32_t sectionCount, uint32_t headersEnd) {
  if (sectionTable + sectionCount * kSectionEntrySize > count) return 0;
  uint64_t end = headersEnd;
  for (uint32_t i = 0; i < sectionCount; ++i) {
    const uint8_t* section = head + sectionTable + i * kSectionEntrySize;
    const uint32_t rawSize = littleEndian32(section + 16);
    const uint64_t rawEnd = uint64_t{littleEndian32(section + 20)} + rawSize;
    if (rawSize != 0 && rawEnd > end) end = rawEnd;
  }
  return end > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(end);
}

}  // namespace pe_detail

// Reads the layout from the first `count` bytes of a file; false when they
// hold no PE header (no "MZ", no "PE\0\0" where the MZ header points, no
// optional header of a known kind).
inline bool readPeLayout(const uint8_t* head, uint32_t count, PeLayout& layout) {
  using namespace pe_detail;
  layout = PeLayout{};
  if (count < kNtHeaderField + 4 || head[0] != 'M' || head[1] != 'Z') return false;
  const uint32_t nt = littleEndian32(head + kNtHeaderField);
  if (nt > count || count - nt < kFileHeaderSize + 2) return false;
  const uint8_t* file = head + nt;
  if (file[0] != 'P' || file[1] != 'E' || file[2] != 0 || file[3] != 0) return false;
  const uint32_t sectionCount = littleEndian16(file + 6);
  const uint32_t optionalSize = littleEndian16(file + 20);
  const uint32_t optional = nt + kFileHeaderSize;
  const uint16_t magic = littleEndian16(head + optional);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) return false;
  // The data directories close the optional header; its size says how many
  // of them there are room for.
  const uint32_t directories = optional + (magic == kMagicPe32Plus ? 112 : 96);
  const uint32_t security = directories + kSecurityDirectory * 8;
  const uint32_t optionalEnd = optional + optionalSize;
  if (optionalEnd > count || directories > optionalEnd) return false;
  const uint32_t directoryCount = littleEndian32(head + directories - 4);
  if (directoryCount > kSecurityDirectory && security + 8 <= optionalEnd) {
    layout.certificateStart = littleEndian32(head + security);
    layout.certificateLength = littleEndian32(head + security + 4);
  }
  const uint32_t headersEnd = littleEndian32(head + optional + 60);  // SizeOfHeaders
  layout.imageLength = imageEnd(head, count, optionalEnd, sectionCount, headersEnd);
  return true;
}

// Where the data that was appended to the program ends in a file of
// `fileSize` bytes: where the certificate table begins when it ends the
// file, else the file's end. A table that does not end the file (the data
// was appended behind a signed program) counts for nothing. 0 when the
// table claims bytes beyond the file's end: such a file is cut or no
// program of ours.
inline uint32_t appendedDataEnd(const PeLayout& layout, uint32_t fileSize) {
  if (layout.certificateLength == 0) return fileSize;
  const uint64_t tableEnd = uint64_t{layout.certificateStart} + layout.certificateLength;
  if (tableEnd > fileSize) return 0;
  return tableEnd == fileSize ? layout.certificateStart : fileSize;
}

}  // namespace ql
