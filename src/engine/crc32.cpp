#include "engine/crc32.h"

#include <cstdint>

#include "platform/crc_register.h"
#include "platform/target_limits.h"

namespace ql {

namespace {
constexpr int32_t kChunkSize = static_cast<int32_t>(kBulkChunkSize);
}  // namespace

// Every output byte and every source byte passes through here, so it takes
// the library loop (platform/crc_register.h), far ahead of a byte-at-a-time
// table walk.
uint32_t crcUpdate(const uint8_t* bytes, int32_t count, uint32_t reg) {
  if (count <= 0) return reg;
  return crcRegisterUpdate(reg, bytes, static_cast<size_t>(count));
}

// A read that comes up short is counted by how far the file position moved,
// never by the size asked for, so bytes left in the buffer from an earlier
// chunk can never reach the register. A file of hundreds of megabytes takes
// seconds, so a pending interrupt is looked at before every chunk.
uint32_t crcFileRegion(FilePool& pool, FileHandle file, int32_t start,
                       int32_t end, uint32_t reg) {
  if (start >= end) return reg;
  if (pool.seekTo(file, start) != 0) return reg;
  uint8_t buffer[kChunkSize];
  while (start < end) {
    if (pool.platform().pendingInterrupt() != 0) return reg;
    const int32_t wanted = end - start < kChunkSize ? end - start : kChunkSize;
    if (!pool.readExact(file, buffer, static_cast<uint32_t>(wanted))) {
      const int32_t arrived = pool.filePosition(file) - start;
      if (arrived > 0 && arrived < wanted) reg = crcUpdate(buffer, arrived, reg);
      return reg;
    }
    reg = crcUpdate(buffer, wanted, reg);
    start += wanted;
  }
  return reg;
}

// The end of the region is worked out in 64 bits so that a start and length
// whose sum passes 2^32 still means "to the end of the file" instead of
// wrapping round to hash the front of the file twice. A region that starts
// beyond the end of the file yields the register over the bytes that exist;
// the check pass compares sizes first, so such a file only matches a stored
// value by accident.
uint32_t crcFile(FilePool& pool, FileHandle file, uint32_t excludedStart,
                 uint32_t excludedLength) {
  const int32_t size = pool.fileSize(file);
  if (excludedLength == 0) return crcFileRegion(pool, file, 0, size, kCrcStart);
  const int64_t regionEnd = int64_t{excludedStart} + excludedLength;
  const int32_t firstEnd = excludedStart < uint32_t{INT32_MAX}
                               ? static_cast<int32_t>(excludedStart)
                               : INT32_MAX;
  const uint32_t reg = crcFileRegion(pool, file, 0, firstEnd, kCrcStart);
  const int32_t secondStart =
      regionEnd < size ? static_cast<int32_t>(regionEnd) : size;
  return crcFileRegion(pool, file, secondStart, size, reg);
}

}  // namespace ql
