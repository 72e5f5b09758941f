#include "container/payload.h"

#include <zlib.h>

#include <cstring>

#include "container/introduction.h"
#include "dosfs/path_helpers.h"

namespace ql {
namespace {

constexpr uint32_t kChunkSize = 1024;
constexpr int kMaxTempNumber = 10000;

uint32_t littleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

uint16_t littleEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

void decodeHeader(const uint8_t* bytes, PatchHeader& header) {
  header.magic = littleEndian32(bytes);
  header.unreadValue = littleEndian32(bytes + 4);
  header.unreadByte = bytes[8];
  header.flags = bytes[9];
  std::memcpy(header.unusedBlock, bytes + 10, sizeof header.unusedBlock);
  header.textLength = littleEndian16(bytes + 74);
  header.commentLength = littleEndian16(bytes + 76);
}

// The directory of the temporary files. With neither TMP nor TEMP set, the
// DOS answer would be the root of the drive, which on a host is no place a
// user may write; the host's own temporary directory stands in for it.
const char* tempDirectory(Platform& platform) {
  const char* value = platform.environment("TMP");
  if (value[0] == '\0') value = platform.environment("TEMP");
  if (value[0] == '\0') value = platform.hostTempDirectory();
  return value;
}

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
  const uint32_t produced = kChunkSize - stream.avail_out;
  return produced == 0 ||
         context.pool.writeExact(context.patch.containerFile, output, produced);
}

// Inflates the raw deflate stream of `remaining` bytes from the own file.
// An inflate error ends the stage with code 1 at once.
[[gnu::noinline]] MessageCode inflatePayload(ContainerContext& context, int32_t remaining) {
  uint8_t input[kChunkSize];
  uint8_t output[kChunkSize];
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
        remaining > static_cast<int32_t>(kChunkSize) ? kChunkSize : static_cast<uint32_t>(remaining);
    if (!context.pool.readExact(context.patch.ownFile, input, chunk)) {
      result = msg::PatchCorrupted;
      break;
    }
    stream.next_in = input;
    stream.avail_in = chunk;
    while (stream.avail_in > 0 && !streamEnded && result == msg::Ok) {
      stream.next_out = output;
      stream.avail_out = kChunkSize;
      const int status = inflate(&stream, Z_SYNC_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        result = msg::PatchCorrupted;
      } else if (!drainOutput(context, output, stream)) {
        result = msg::TempContainerFull;
      } else if (status == Z_STREAM_END) {
        streamEnded = true;
      }
    }
    remaining -= static_cast<int32_t>(chunk);
  } while (remaining != 0 && !streamEnded && result == msg::Ok);

  // Whatever the decoder still holds comes out with Z_FINISH.
  while (result == msg::Ok && !streamEnded) {
    stream.next_out = output;
    stream.avail_out = kChunkSize;
    const int status = inflate(&stream, Z_FINISH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      result = msg::PatchCorrupted;
    } else if (!drainOutput(context, output, stream)) {
      result = msg::TempContainerFull;
    } else if (stream.avail_out == kChunkSize || status == Z_STREAM_END) {
      break;
    }
  }
  inflateEnd(&stream);
  return result;
}

// Copies stored (uncompressed) patch data unchanged into the container.
MessageCode copyPayload(ContainerContext& context, int32_t remaining) {
  uint8_t buffer[kChunkSize];
  while (remaining > 0) {
    const uint32_t chunk =
        remaining > static_cast<int32_t>(kChunkSize) ? kChunkSize : static_cast<uint32_t>(remaining);
    if (!context.pool.readExact(context.patch.ownFile, buffer, chunk)) {
      return msg::PatchCorrupted;
    }
    if (!context.pool.writeExact(context.patch.containerFile, buffer, chunk)) {
      return msg::TempContainerFull;
    }
    remaining -= static_cast<int32_t>(chunk);
  }
  return msg::Ok;
}

}  // namespace

MessageCode locatePayload(ContainerContext& context) {
  FilePool& pool = context.pool;
  PatchState& patch = context.patch;
  patch.ownFile = pool.openExisting(context.settings.ownPath);
  if (patch.ownFile == 0) return msg::CannotOpenPatch;
  const int32_t size = pool.fileSize(patch.ownFile);
  uint8_t trailer[kPatchTrailerSize];
  if (size < static_cast<int32_t>(kPatchTrailerSize) ||
      pool.seekTo(patch.ownFile, size - static_cast<int32_t>(kPatchTrailerSize)) != 0 ||
      !pool.readExact(patch.ownFile, trailer, 4) ||
      !pool.readExact(patch.ownFile, trailer + 4, 4)) {
    return msg::UnreadablePatch;
  }
  const uint32_t payloadLength = littleEndian32(trailer);
  // A payload must hold at least its header and its trailer; anything less
  // would leave a negative count of patch data.
  if (payloadLength < kPatchHeaderSize + kPatchTrailerSize ||
      payloadLength > static_cast<uint32_t>(size)) {
    return msg::UnreadablePatch;
  }
  uint8_t header[kPatchHeaderSize];
  if (pool.seekTo(patch.ownFile, size - static_cast<int64_t>(payloadLength)) != 0 ||
      !pool.readExact(patch.ownFile, header, kPatchHeaderSize)) {
    return msg::UnreadablePatch;
  }
  decodeHeader(header, patch.header);
  context.console.reportMessage(msg::PleaseWait);
  return msg::Ok;
}

FileHandle createTempFile(ContainerContext& context) {
  const DosString directory(tempDirectory(context.platform));
  for (int32_t number = 0; number <= kMaxTempNumber; ++number) {
    DosString name = directory;
    name.append("\\ql");
    name.append(intToDecimal(number));
    if (!context.pool.fileExists(name)) return context.pool.createNew(name);
  }
  return 0;
}

MessageCode unpackPayload(ContainerContext& context) {
  FilePool& pool = context.pool;
  PatchState& patch = context.patch;
  patch.containerFile = createTempFile(context);
  if (patch.containerFile == 0) return msg::TempContainerFull;
  const int32_t remaining = pool.fileSize(patch.ownFile) - pool.filePosition(patch.ownFile) -
                            static_cast<int32_t>(kPatchTrailerSize);
  const MessageCode result = (patch.header.flags & kFlagCompressed)
                                 ? inflatePayload(context, remaining)
                                 : copyPayload(context, remaining);
  if (result != msg::Ok) return result;
  pool.seekTo(patch.containerFile, 0);
  return msg::Ok;
}

MessageCode openPatch(ContainerContext& context) {
  MessageCode result = locatePayload(context);
  if (result == msg::Ok) result = unpackPayload(context);
  if (result == msg::Ok) result = showIntroduction(context);
  return result;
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
