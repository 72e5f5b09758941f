#include "engine/container_copy.h"

#include "dosfs/bulk_copy.h"
#include "platform/target_limits.h"

namespace ql {

namespace {
constexpr uint32_t kChunkSize = kBulkChunkSize;
}  // namespace

// Goes through one fixed buffer so that neither a stream nor a stored file
// is ever held in memory whole. A stored file may be large, so a pending
// interrupt is looked at before every chunk.
bool copyContainerToFile(ContainerContext& context, int32_t length,
                         FileHandle file) {
  uint8_t buffer[kChunkSize];
  return copyBytes(context.pool, context.patch.containerFile, file, length, buffer, kChunkSize) ==
         CopyOutcome::Copied;
}

}  // namespace ql
