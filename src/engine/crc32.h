// CRC-32 as the patch stores it: the reflected polynomial 0xEDB88320, the
// register started at 0xFFFFFFFF and never inverted at the end. Every value
// kept in the container and every value compared is such a raw register, so
// no caller ever applies or removes an inversion.
#pragma once

#include <cstdint>

#include "platform/crc_register.h"
#include "dosfs/file_pool.h"

namespace ql {

// Runs the register over `count` bytes, first byte first. A count of 0 or
// less leaves the register as it is.
uint32_t crcUpdate(const uint8_t* bytes, int32_t count, uint32_t reg);

// Runs the register over the bytes at positions start up to, not including,
// end. Only bytes that actually arrive from the file are counted, so a range
// that runs past the end of the file covers the bytes up to the end. A
// pending interrupt cuts the run short; the register is then of no use, and
// the caller, which looks at the interrupt itself, must not compare it.
uint32_t crcFileRegion(FilePool& pool, FileHandle file, int32_t start,
                       int32_t end, uint32_t reg);

// The checksum of a whole open file from kCrcStart, leaving out the bytes of
// the excluded region. A length of 0 excludes nothing.
uint32_t crcFile(FilePool& pool, FileHandle file, uint32_t excludedStart,
                 uint32_t excludedLength);

}  // namespace ql
