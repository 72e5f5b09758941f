#include "container/payload.h"

#include "container/introduction.h"
#include "container/payload_codec.h"
#include "container/payload_inflate.h"
#include "container/payload_locate.h"
#include "dosfs/bulk_copy.h"
#include "dosfs/temp_file.h"
#include "platform/target_limits.h"

namespace ql {
namespace {

// The payload moves through buffers of the host's bulk size.
constexpr uint32_t kPayloadChunk = kBulkChunkSize;

// Lets the stored patch data that the bulk copy moves pass noteWritten.
class IntegrityTap final : public CopyTap {
 public:
  explicit IntegrityTap(ContainerContext& context) : context_(context) {}
  void copied(const uint8_t* bytes, uint32_t count) override {
    noteWritten(context_, bytes, count);
  }

 private:
  ContainerContext& context_;
};

// Copies stored (uncompressed) patch data unchanged into the container.
MessageCode copyPayload(ContainerContext& context, int32_t remaining) {
  uint8_t buffer[kPayloadChunk];
  IntegrityTap tap(context);
  switch (copyBytes(context.pool, context.patch.ownFile, context.patch.containerFile, remaining,
                    buffer, kPayloadChunk, &tap)) {
    case CopyOutcome::ReadFailed:
      return msg::PatchCorrupted;
    case CopyOutcome::WriteFailed:
      return msg::TempContainerFull;
    case CopyOutcome::Interrupted:
      return msg::Interrupted;
    case CopyOutcome::Copied:
      break;
  }
  return msg::Ok;
}

// Inflates (or copies) the patch data into a new container file (0, 1, 40).
MessageCode unpackPayload(ContainerContext& context) {
  FilePool& pool = context.pool;
  PatchState& patch = context.patch;
  patch.containerFile = createTempFile(context.pool);
  if (patch.containerFile == 0) return msg::TempContainerFull;
  const int32_t remaining = patch.payloadEnd - pool.filePosition(patch.ownFile) -
                            static_cast<int32_t>(kPatchTrailerSize);
  MessageCode result = msg::Ok;
  const bool coded = kHostDecodesCodecs && patch.integrity.codec != kPayloadCodecDeflate;
  if ((patch.header.flags & kFlagCompressed) == 0) {
    result = copyPayload(context, remaining);
  } else if (coded && checkCodecParts(context, remaining) != msg::Ok) {
    // Each way of decoding sizes its memory by the parts' claims.
    return msg::PatchCorrupted;
  } else if (!kHostInflatesWhole || !inflatedByHost(context, remaining, result)) {
    result = coded ? decodePayload(context, remaining) : inflatePayload(context, remaining);
  }
  if (result != msg::Ok) return result;
  // A patch of ours says what it must inflate to; anything else is damage,
  // caught here before anything outside the temporary directory is touched.
  const IntegrityState& integrity = patch.integrity;
  if (integrity.tagged && (integrity.writtenLength != integrity.containerLength ||
                           integrity.writtenCrc != integrity.containerCrc)) {
    return msg::PatchCorrupted;
  }
  patch.identity.containerLength = integrity.writtenLength;
  patch.identity.containerCrc = integrity.writtenCrc;
  pool.seekTo(patch.containerFile, 0);
  return msg::Ok;
}

}  // namespace

MessageCode unpackPatch(ContainerContext& context) {
  const MessageCode result = locatePayload(context);
  return result == msg::Ok ? unpackPayload(context) : result;
}

MessageCode openPatch(ContainerContext& context) {
  const MessageCode result = unpackPatch(context);
  return result == msg::Ok ? showIntroduction(context) : result;
}

void closePatch(ContainerContext& context) {
  PatchState& patch = context.patch;
  if (patch.ownFile != 0) context.pool.closeFile(patch.ownFile);
  patch.ownFile = 0;
  if (patch.containerFile != 0) {
    context.pool.closeFile(patch.containerFile);
    context.pool.eraseClosed(patch.containerFile);
  }
  patch.containerFile = 0;
}

}  // namespace ql
