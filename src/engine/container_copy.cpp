#include "engine/container_copy.h"

#include "container/container_reader.h"

namespace ql {

namespace {
constexpr int32_t kChunkSize = 1024;
}  // namespace

// Goes through one fixed buffer so that neither a stream nor a stored file
// is ever held in memory whole.
bool copyContainerToFile(ContainerContext& context, int32_t length,
                         FileHandle file) {
  uint8_t buffer[kChunkSize];
  while (length > 0) {
    const int32_t chunk = length < kChunkSize ? length : kChunkSize;
    const uint32_t count = static_cast<uint32_t>(chunk);
    if (!readContainer(context, buffer, count)) return false;
    if (!context.pool.writeExact(file, buffer, count)) return false;
    length -= chunk;
  }
  return true;
}

}  // namespace ql
