#include "container/payload_codec.h"

#include "common/little_endian.h"
#include "common/integrity_record.h"
#include "container/payload_inflate.h"
#include "platform/target_limits.h"

namespace ql {
namespace {

// The patch data moves through buffers of the host's bulk size.
constexpr uint32_t kPayloadChunk = kBulkChunkSize;

// Where part `index` starts in the patch data and in the container: part 0
// at 0 and 0, part k at entry k - 1 of the codec section's table. False
// when the entry cannot be read.
bool partStart(ContainerContext& context, uint32_t index, InflateRestart& start) {
  start = InflateRestart{};
  if (index == 0) return true;
  uint8_t entry[kInflateRestartSize];
  const int64_t at = static_cast<int64_t>(context.patch.integrity.restartsPosition) +
                     static_cast<int64_t>(index - 1) * kInflateRestartSize;
  if (context.pool.seekTo(context.patch.ownFile, at) != 0 ||
      !context.pool.readExact(context.patch.ownFile, entry, sizeof entry)) {
    return false;
  }
  start.streamOffset = littleEndian32(entry);
  start.outputOffset = littleEndian32(entry + 4);
  return true;
}

// One part's place: [streamStart, streamEnd) of the patch data decodes to
// [outputStart, outputEnd) of the container.
struct PartSpan {
  uint32_t streamStart = 0;
  uint32_t streamEnd = 0;
  uint32_t outputStart = 0;
  uint32_t outputEnd = 0;
};

// The span of part `index`; false when the table is unreadable or its
// parts are not ascending and inside the data and the container.
bool partSpan(ContainerContext& context, uint32_t index, uint32_t dataLength, PartSpan& span) {
  const IntegrityState& integrity = context.patch.integrity;
  InflateRestart first, next;
  if (!partStart(context, index, first)) return false;
  if (index < integrity.restartsCount) {
    if (!partStart(context, index + 1, next)) return false;
  } else {
    next.streamOffset = dataLength;
    next.outputOffset = integrity.containerLength;
  }
  span = {first.streamOffset, next.streamOffset, first.outputOffset, next.outputOffset};
  return span.streamStart < span.streamEnd && span.streamEnd <= dataLength && span.outputStart < span.outputEnd &&
         span.outputEnd <= integrity.containerLength;
}

// The most output any one part has, which bounds the decoder's dictionary;
// 0 when the table does not hold.
uint32_t largestPart(ContainerContext& context, uint32_t dataLength) {
  uint32_t largest = 0;
  for (uint32_t k = 0; k <= context.patch.integrity.restartsCount; ++k) {
    PartSpan span;
    if (!partSpan(context, k, dataLength, span)) return 0;
    const uint32_t length = span.outputEnd - span.outputStart;
    if (length > largest) largest = length;
  }
  return largest;
}

// Decodes one part from its own stream bytes. The part must produce all of
// its output and end; bytes of its stream behind that end are not read.
MessageCode decodePart(ContainerContext& context, PayloadDecoder& decoder, int32_t dataStart,
                       const PartSpan& span) {
  uint8_t input[kPayloadChunk];
  uint8_t output[kPayloadChunk];
  if (context.pool.seekTo(context.patch.ownFile, dataStart + static_cast<int64_t>(span.streamStart)) != 0) {
    return msg::PatchCorrupted;
  }
  decoder.startPart(span.outputEnd - span.outputStart);
  uint32_t streamLeft = span.streamEnd - span.streamStart;
  uint32_t held = 0;  // bytes of `input` not yet decoded, from `next`
  const uint8_t* next = input;
  for (;;) {
    if (context.platform.pendingInterrupt() != 0) return msg::Interrupted;
    if (held == 0 && streamLeft > 0) {
      const uint32_t chunk = streamLeft < kPayloadChunk ? streamLeft : kPayloadChunk;
      if (!context.pool.readExact(context.patch.ownFile, input, chunk)) return msg::PatchCorrupted;
      streamLeft -= chunk;
      held = chunk;
      next = input;
    }
    uint32_t used = 0, produced = 0;
    const DecodeStep step = decoder.decode(next, held, used, output, kPayloadChunk, produced);
    if (step == DecodeStep::Damaged) return msg::PatchCorrupted;
    if (produced > 0 && !writeContainer(context, output, produced)) return msg::TempContainerFull;
    if (step == DecodeStep::PartEnded) return msg::Ok;
    next += used;
    held -= used;
    // A stream whose bytes are all taken and that has not ended is cut, and
    // a decoder that takes nothing and gives nothing would never end.
    if ((held == 0 && streamLeft == 0) || (used == 0 && produced == 0)) return msg::PatchCorrupted;
  }
}

}  // namespace

MessageCode checkCodecParts(ContainerContext& context, int32_t remaining) {
  const int32_t dataStart = context.pool.filePosition(context.patch.ownFile);
  if (remaining <= 0 || dataStart < 0 || context.patch.integrity.containerLength > kMaxFileLength) {
    return msg::PatchCorrupted;
  }
  const uint32_t largest = largestPart(context, static_cast<uint32_t>(remaining));
  if (context.pool.seekTo(context.patch.ownFile, dataStart) != 0) return msg::PatchCorrupted;
  return largest == 0 || largest > kMaxLzmaPartLength ? msg::PatchCorrupted : msg::Ok;
}

MessageCode decodePayload(ContainerContext& context, int32_t remaining) {
  const IntegrityState& integrity = context.patch.integrity;
  PayloadDecoder* decoder = context.platform.payloadDecoder(integrity.codec);
  const int32_t dataStart = context.pool.filePosition(context.patch.ownFile);
  if (decoder == nullptr || remaining <= 0 || dataStart < 0) return msg::PatchCorrupted;
  const uint32_t dataLength = static_cast<uint32_t>(remaining);
  const uint32_t largest = largestPart(context, dataLength);
  if (largest == 0 || largest > kMaxLzmaPartLength || !decoder->begin(integrity.codecProperties, largest)) {
    return msg::PatchCorrupted;
  }
  MessageCode result = msg::Ok;
  for (uint32_t k = 0; k <= integrity.restartsCount && result == msg::Ok; ++k) {
    PartSpan span;
    result = partSpan(context, k, dataLength, span) ? decodePart(context, *decoder, dataStart, span)
                                                     : msg::PatchCorrupted;
  }
  decoder->end();
  return result;
}

}  // namespace ql
