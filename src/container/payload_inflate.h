// Turning the payload's raw deflate stream into the container.
#pragma once

#include "platform/crc_register.h"
#include "container/patch_state.h"

namespace ql {

// Every byte of the container passes here on its way in, so that its CRC
// is known once it is written, without reading it again.
inline void noteWritten(ContainerContext& context, const uint8_t* bytes, uint32_t count) {
  IntegrityState& integrity = context.patch.integrity;
  integrity.writtenCrc = crcRegisterUpdate(integrity.writtenCrc, bytes, count);
  integrity.writtenLength += count;
}

// Notes and writes `count` bytes at the container's end; false when the
// write is not complete.
inline bool writeContainer(ContainerContext& context, const uint8_t* bytes, uint32_t count) {
  noteWritten(context, bytes, count);
  return context.pool.writeExact(context.patch.containerFile, bytes, count);
}

// Inflates the raw deflate stream of `remaining` bytes from the own file
// through zlib's buffered loop (0, 1, 40, or the interrupt's code).
MessageCode inflatePayload(ContainerContext& context, int32_t remaining);

// The host's one-call inflate: true when the host took the work on, done
// or failed, with `result` its code; false leaves the empty container to
// inflatePayload.
bool inflatedByHost(ContainerContext& context, int32_t remaining, MessageCode& result);

}  // namespace ql
