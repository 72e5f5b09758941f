// Moving bulk data from one open file to another through a caller's fixed
// buffer, so that no file is ever held in memory whole.
#pragma once

#include <cstdint>

#include "dosfs/file_pool.h"

namespace ql {

enum class CopyOutcome : uint8_t { Copied, ReadFailed, WriteFailed, Interrupted };

// Sees every chunk a copy has written, in order: what must follow the
// copied bytes (a running checksum) needs no second read of them.
class CopyTap {
 public:
  virtual void copied(const uint8_t* bytes, uint32_t count) = 0;

 protected:
  ~CopyTap() = default;
};

// Copies `length` bytes from `from` to `to`, each at its own current
// position, in chunks of at most `chunkSize` bytes through `buffer`. Stops
// at the first read or write that fails: what follows a hole is of no use.
// A length of 0 (or less) copies nothing and touches neither file. `tap`,
// when given, sees each chunk once it is written. A copy of hundreds of
// megabytes takes a while, so a pending interrupt ends it before any chunk.
CopyOutcome copyBytes(FilePool& pool, FileHandle from, FileHandle to, int32_t length,
                      uint8_t* buffer, uint32_t chunkSize, CopyTap* tap = nullptr);

}  // namespace ql
