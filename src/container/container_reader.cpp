/*
 * Reads raw bytes and counted names in sequence from the container file, whose position in the
 * pool is the only cursor, so a seek elsewhere changes what comes next.
 */
#include "container/container_reader.h"

namespace ql {
namespace {

// The bytes up to, not including, the first zero byte (at most 255).
DosString stringFromTerminated(const uint8_t* bytes, size_t count) {
  DosString text;
  for (size_t i = 0; i < count && bytes[i] != 0; ++i) {
    text.append(static_cast<char>(bytes[i]));
  }
  return text;
}

}  // namespace

uint32_t containerCursor(ContainerContext& context) {
  return static_cast<uint32_t>(context.pool.filePosition(context.patch.containerFile));
}

bool readContainer(ContainerContext& context, void* buffer, uint32_t count) {
  return context.pool.readExact(context.patch.containerFile, buffer, count);
}

bool readCountedName(ContainerContext& context, DosString& name) {
  uint8_t length = 0;
  if (!readContainer(context, &length, 1)) return false;
  // A length byte of 255 still leaves index 255 for the terminator.
  uint8_t bytes[256];
  const bool complete = readContainer(context, bytes, length);
  bytes[length] = 0;
  // With L = 5 and bytes A, B, 0, C, D the name is AB, yet the cursor has moved 6 bytes.
  name = stringFromTerminated(bytes, length);
  return complete;
}

}  // namespace ql
