#include "dosfs/bulk_copy.h"

namespace ql {

// Every copy of the applier goes through this one loop, whatever the chunk
// size its caller's buffer has.
CopyOutcome copyBytes(FilePool& pool, FileHandle from, FileHandle to, int32_t length,
                      uint8_t* buffer, uint32_t chunkSize, CopyTap* tap) {
  while (length > 0) {
    if (pool.platform().pendingInterrupt() != 0) return CopyOutcome::Interrupted;
    const uint32_t chunk = static_cast<uint32_t>(length) < chunkSize
                               ? static_cast<uint32_t>(length)
                               : chunkSize;
    if (!pool.readExact(from, buffer, chunk)) return CopyOutcome::ReadFailed;
    if (!pool.writeExact(to, buffer, chunk)) return CopyOutcome::WriteFailed;
    if (tap != nullptr) tap->copied(buffer, chunk);
    length -= static_cast<int32_t>(chunk);
  }
  return CopyOutcome::Copied;
}

}  // namespace ql
