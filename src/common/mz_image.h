// The MZ header of a DOS program: its fields, for the tool that writes the
// DOS stub's header (dos/mzexe.cpp), and the length of the image it tells,
// for the DOS stub reading its own file and qlbuild reading patches.
#pragma once

#include <cstdint>

#include "common/little_endian.h"

namespace ql {

// The 16-bit fields of the header, by offset; the file begins with "MZ".
inline constexpr uint32_t kMzLastPageBytes = 2;   // bytes used in the last 512-byte page (0: all)
inline constexpr uint32_t kMzPageCount = 4;       // 512-byte pages of the image, the last one partly
inline constexpr uint32_t kMzRelocationCount = 6;
inline constexpr uint32_t kMzHeaderParagraphs = 8;
inline constexpr uint32_t kMzMinimumAllocation = 10;  // paragraphs beyond the image
inline constexpr uint32_t kMzMaximumAllocation = 12;
inline constexpr uint32_t kMzInitialSs = 14;
inline constexpr uint32_t kMzInitialSp = 16;
inline constexpr uint32_t kMzChecksum = 18;
inline constexpr uint32_t kMzInitialIp = 20;
inline constexpr uint32_t kMzInitialCs = 22;
inline constexpr uint32_t kMzRelocationTable = 24;
inline constexpr uint32_t kMzOverlay = 26;
inline constexpr uint32_t kMzPageSize = 512;

// True when the first `count` bytes begin with "MZ".
inline bool isMzImage(const uint8_t* head, uint32_t count) {
  return count >= 2 && head[0] == 'M' && head[1] == 'Z';
}

// The image's length: its pages, the last one filled to the count of
// kMzLastPageBytes. 0 when the bytes hold no MZ header.
inline uint32_t mzImageLength(const uint8_t* head, uint32_t count) {
  if (count < kMzPageCount + 2 || !isMzImage(head, count)) return 0;
  const uint32_t lastPage = littleEndian16(head + kMzLastPageBytes);
  const uint32_t pages = littleEndian16(head + kMzPageCount);
  if (pages == 0 || lastPage >= kMzPageSize) return 0;
  return lastPage == 0 ? pages * kMzPageSize : (pages - 1) * kMzPageSize + lastPage;
}

}  // namespace ql
