// Inflating the payload's raw deflate stream into the container: zlib's
// buffered loop, or the host's one-call inflate where it offers one.
#include "container/payload_inflate.h"

#include <zlib.h>

#include <cstring>

#include "platform/crc_register.h"
#include "common/little_endian.h"
#include "common/integrity_record.h"
#include "platform/target_limits.h"

namespace ql {
namespace {

// The payload moves through buffers of the host's bulk size.
constexpr uint32_t kPayloadChunk = kBulkChunkSize;

// zlib's memory: its state and the 32 KiB window, from a fixed arena in the
// frame of the inflate step. The applier allocates nothing, and on DOS that
// stack space is what the passes use once the container is unpacked.
struct InflateArena {
  static constexpr size_t kSize = 40 * 1024;
  alignas(16) unsigned char bytes[kSize];
  size_t used = 0;
};

voidpf takeFromArena(voidpf opaque, uInt items, uInt size) {
  InflateArena& arena = *static_cast<InflateArena*>(opaque);
  if (size != 0 && items > InflateArena::kSize / size) return Z_NULL;
  const size_t wanted = (static_cast<size_t>(items) * size + 15) & ~static_cast<size_t>(15);
  if (wanted > InflateArena::kSize - arena.used) return Z_NULL;
  void* block = arena.bytes + arena.used;
  arena.used += wanted;
  return block;
}

// Nothing to give back: the arena goes with the frame.
void returnToArena(voidpf, voidpf) {}


// Writes what inflate produced into the output buffer; false when the
// container cannot take it.
bool drainOutput(ContainerContext& context, const uint8_t* output, const z_stream& stream) {
  const uint32_t produced = kPayloadChunk - stream.avail_out;
  return produced == 0 || writeContainer(context, output, produced);
}

// One call of inflate into the output buffer with `flush`, and what it made
// written into the container. `status` receives inflate's own result.
MessageCode inflateIntoContainer(ContainerContext& context, z_stream& stream, uint8_t* output, int flush,
                                 int& status) {
  stream.next_out = output;
  stream.avail_out = kPayloadChunk;
  status = inflate(&stream, flush);
  if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return msg::PatchCorrupted;
  if (!drainOutput(context, output, stream)) return msg::TempContainerFull;
  return msg::Ok;
}

}  // namespace

// Inflates the raw deflate stream of `remaining` bytes from the own file.
// An inflate error ends the stage with code 1 at once.
[[gnu::noinline]] MessageCode inflatePayload(ContainerContext& context, int32_t remaining) {
  uint8_t input[kPayloadChunk];
  uint8_t output[kPayloadChunk];
  InflateArena arena;
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  stream.zalloc = takeFromArena;
  stream.zfree = returnToArena;
  stream.opaque = &arena;
  if (inflateInit2(&stream, -15) != Z_OK) return msg::PatchCorrupted;
  MessageCode result = msg::Ok;
  bool streamEnded = false;
  do {
    const uint32_t chunk =
        remaining > static_cast<int32_t>(kPayloadChunk) ? kPayloadChunk : static_cast<uint32_t>(remaining);
    if (!context.pool.readExact(context.patch.ownFile, input, chunk)) {
      result = msg::PatchCorrupted;
      break;
    }
    stream.next_in = input;
    stream.avail_in = chunk;
    while (stream.avail_in > 0 && !streamEnded && result == msg::Ok) {
      // A payload of hundreds of megabytes takes a while; an interrupt ends
      // it at the next chunk of output.
      if (context.platform.pendingInterrupt() != 0) {
        result = msg::Interrupted;
        break;
      }
      int status = Z_OK;
      result = inflateIntoContainer(context, stream, output, Z_SYNC_FLUSH, status);
      streamEnded = result == msg::Ok && status == Z_STREAM_END;
    }
    remaining -= static_cast<int32_t>(chunk);
  } while (remaining != 0 && !streamEnded && result == msg::Ok);

  // Whatever the decoder still holds comes out with Z_FINISH.
  while (result == msg::Ok && !streamEnded) {
    int status = Z_OK;
    result = inflateIntoContainer(context, stream, output, Z_FINISH, status);
    if (result == msg::Ok && (stream.avail_out == kPayloadChunk || status == Z_STREAM_END)) break;
  }
  inflateEnd(&stream);
  return result;
}

namespace {

// Restarts beyond this many are passed over: a host inflates on through
// them, and a few dozen parts already keep every processor busy. A codec's
// part table must be taken whole: a longer one is left to the buffered
// loop. (Hosts only: the DOS build never asks its host.)
constexpr uint32_t kMaxInflateRestarts = 255;

// Reads the extension block's inflate restarts, as many as fit, and puts
// the own file back at `resumeAt`. 0 when there are none or they cannot be
// read; the host checks their order itself.
uint32_t readInflateRestarts(ContainerContext& context, int32_t resumeAt, InflateRestart* restarts) {
  const IntegrityState& integrity = context.patch.integrity;
  uint32_t count = integrity.restartsCount < kMaxInflateRestarts ? integrity.restartsCount : kMaxInflateRestarts;
  FilePool& pool = context.pool;
  const FileHandle own = context.patch.ownFile;
  uint8_t table[kMaxInflateRestarts * kInflateRestartSize];
  if (count > 0 && (pool.seekTo(own, integrity.restartsPosition) != 0 ||
                    !pool.readExact(own, table, count * kInflateRestartSize))) {
    count = 0;
  }
  for (uint32_t k = 0; k < count; ++k) {
    restarts[k].streamOffset = littleEndian32(table + k * kInflateRestartSize);
    restarts[k].outputOffset = littleEndian32(table + k * kInflateRestartSize + 4);
  }
  if (pool.seekTo(own, resumeAt) != 0) return 0;
  return count;
}

}  // namespace

// A patch of ours says what its container comes to, and a host that can
// inflates the whole stream of `remaining` bytes in one call, several
// times as fast as the buffered loop on a container of hundreds of
// megabytes, and faster still where the stream's parts can be inflated
// side by side. True when the host took the work on, done or failed, with
// `result` its code; false leaves the empty container to inflatePayload.
// The one call is short enough that an interrupt is looked at only before
// and after it.
bool inflatedByHost(ContainerContext& context, int32_t remaining, MessageCode& result) {
  PatchState& patch = context.patch;
  IntegrityState& integrity = patch.integrity;
  if constexpr (!kHostInflatesWhole) return false;
  if (!integrity.tagged) return false;
  const bool coded = integrity.codec != kPayloadCodecDeflate;
  if (coded && integrity.restartsCount > kMaxInflateRestarts) return false;
  const int32_t start = context.pool.filePosition(patch.ownFile);
  if (start < 0 || remaining < 0) return false;
  if (context.platform.pendingInterrupt() != 0) {
    result = msg::Interrupted;
    return true;
  }
  InflateRestart restarts[kMaxInflateRestarts];
  InflatePlan plan;
  plan.restarts = restarts;
  plan.restartCount = readInflateRestarts(context, start, restarts);
  plan.expectedCrc = integrity.containerCrc;
  plan.codec = integrity.codec;
  plan.properties = integrity.codecProperties;
  if (coded && plan.restartCount != integrity.restartsCount) {
    result = msg::PatchCorrupted;
    return true;
  }
  uint32_t crc = 0;
  switch (context.pool.inflateWhole(patch.ownFile, start, static_cast<uint32_t>(remaining),
                                    patch.containerFile, integrity.containerLength, plan, crc)) {
    case WholeInflate::Unsupported:
      return false;
    case WholeInflate::Corrupt:
      // A host may stop between parts when an interrupt is pending.
      result = context.platform.pendingInterrupt() != 0 ? msg::Interrupted : msg::PatchCorrupted;
      return true;
    case WholeInflate::NoRoom:
      result = msg::TempContainerFull;
      return true;
    case WholeInflate::Inflated:
      break;
  }
  integrity.writtenLength = integrity.containerLength;
  integrity.writtenCrc = crc;
  result = context.platform.pendingInterrupt() != 0 ? msg::Interrupted : msg::Ok;
  return true;
}

}  // namespace ql
