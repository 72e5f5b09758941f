#include "container/payload.h"

#include <zlib.h>

#include <cstring>

#include "common/crc_register.h"
#include "common/little_endian.h"
#include "common/integrity_record.h"
#include "container/introduction.h"
#include "dosfs/bulk_copy.h"
#include "dosfs/path_helpers.h"
#include "dosfs/temp_file.h"
#include "platform/target_limits.h"

namespace ql {
namespace {

constexpr uint32_t kChunkSize = 1024;
// The payload moves through buffers of the host's bulk size.
constexpr uint32_t kPayloadChunk = kBulkChunkSize;

void decodeHeader(const uint8_t* bytes, PatchHeader& header) {
  header.magic = littleEndian32(bytes);
  header.unreadValue = littleEndian32(bytes + 4);
  header.unreadByte = bytes[8];
  header.flags = bytes[9];
  std::memcpy(header.unusedBlock, bytes + 10, sizeof header.unusedBlock);
  header.textLength = littleEndian16(bytes + 74);
  header.commentLength = littleEndian16(bytes + 76);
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

// Our tag, also with one bit flipped: a damaged tag must not turn a patch
// of ours into one that is read unchecked.
bool carriesIntegrityTag(const uint8_t* block) {
  int differingBits = 0;
  for (int i = 0; i < 4; ++i) {
    differingBits += __builtin_popcount(static_cast<unsigned>(block[i] ^ kIntegrityTag[i]));
  }
  return differingBits <= 1;
}

// Checks the extension block in front of the header against its record and
// notes where its execute-bits and inflate-restarts sections lie. Leaves
// the own file's position wherever it ends; the caller seeks back.
MessageCode readExtensionBlock(ContainerContext& context, int32_t headerPosition,
                               uint32_t room, uint32_t length, uint32_t expectedCrc) {
  if (length == 0) return msg::Ok;
  if (length > room) return msg::PatchCorrupted;
  FilePool& pool = context.pool;
  const FileHandle own = context.patch.ownFile;
  const int32_t start = headerPosition - static_cast<int32_t>(length);
  if (pool.seekTo(own, start) != 0) return msg::PatchCorrupted;
  uint8_t buffer[kChunkSize];
  uint32_t reg = 0xFFFFFFFF;
  for (uint32_t done = 0; done < length;) {
    const uint32_t chunk = length - done > kChunkSize ? kChunkSize : length - done;
    if (!pool.readExact(own, buffer, chunk)) return msg::PatchCorrupted;
    reg = crcRegisterUpdate(reg, buffer, chunk);
    done += chunk;
  }
  if (reg != expectedCrc) return msg::PatchCorrupted;
  IntegrityState& integrity = context.patch.integrity;
  for (uint32_t at = 0; at < length;) {
    uint8_t section[kExtensionSectionHeaderSize];
    if (length - at < kExtensionSectionHeaderSize ||
        pool.seekTo(own, start + static_cast<int32_t>(at)) != 0 ||
        !pool.readExact(own, section, sizeof section)) {
      return msg::PatchCorrupted;
    }
    const uint32_t sectionLength = littleEndian32(section + 1);
    at += kExtensionSectionHeaderSize;
    if (sectionLength > length - at) return msg::PatchCorrupted;
    // A host without the feature a section serves passes over it.
    if constexpr (kHostKeepsFileModes) {
      if (section[0] == kExtensionExecuteBits) {
        integrity.executeBitsPosition = static_cast<uint32_t>(start) + at;
        integrity.executeBitsCount = sectionLength;
      }
    }
    if constexpr (kHostInflatesWhole) {
      if (section[0] == kExtensionInflateRestarts) {
        integrity.restartsPosition = static_cast<uint32_t>(start) + at;
        integrity.restartsCount = sectionLength / kInflateRestartSize;
      }
    }
    at += sectionLength;
  }
  return msg::Ok;
}

// Takes the integrity record from the header's unused block, when the
// block carries our tag, and checks everything it can before the patch data
// is read: the record itself, the header fields, the extension block.
MessageCode readIntegrityRecord(ContainerContext& context, const uint8_t* header,
                                int32_t headerPosition, int32_t room) {
  const uint8_t* block = header + kIntegrityBlockOffset;
  if (!carriesIntegrityTag(block)) return msg::Ok;
  IntegrityState& integrity = context.patch.integrity;
  integrity.tagged = true;
  if (block[kIntegrityVersionAt] == 0 ||
      littleEndian32(block + kIntegrityRecordCrcAt) !=
          crcRegisterUpdate(0xFFFFFFFF, block, kIntegrityCoveredBytes)) {
    return msg::PatchCorrupted;
  }
  const uint8_t fields[5] = {header[9], header[74], header[75], header[76], header[77]};
  if (littleEndian32(block + kIntegrityHeaderCrcAt) !=
      crcRegisterUpdate(0xFFFFFFFF, fields, sizeof fields)) {
    return msg::PatchCorrupted;
  }
  integrity.containerLength = littleEndian32(block + kIntegrityContainerLengthAt);
  integrity.containerCrc = littleEndian32(block + kIntegrityContainerCrcAt);
  return readExtensionBlock(context, headerPosition, static_cast<uint32_t>(room),
                            littleEndian32(block + kIntegrityExtensionLengthAt),
                            littleEndian32(block + kIntegrityExtensionCrcAt));
}

// Every byte of the container passes here on its way in, so that its CRC
// is known once it is written, without reading it again.
void noteWritten(ContainerContext& context, const uint8_t* bytes, uint32_t count) {
  IntegrityState& integrity = context.patch.integrity;
  integrity.writtenCrc = crcRegisterUpdate(integrity.writtenCrc, bytes, count);
  integrity.writtenLength += count;
}

bool writeContainer(ContainerContext& context, const uint8_t* bytes, uint32_t count) {
  noteWritten(context, bytes, count);
  return context.pool.writeExact(context.patch.containerFile, bytes, count);
}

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

// Writes what inflate produced into the output buffer; false when the
// container cannot take it.
bool drainOutput(ContainerContext& context, const uint8_t* output, const z_stream& stream) {
  const uint32_t produced = kPayloadChunk - stream.avail_out;
  return produced == 0 || writeContainer(context, output, produced);
}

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
      stream.next_out = output;
      stream.avail_out = kPayloadChunk;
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
    stream.avail_out = kPayloadChunk;
    const int status = inflate(&stream, Z_FINISH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      result = msg::PatchCorrupted;
    } else if (!drainOutput(context, output, stream)) {
      result = msg::TempContainerFull;
    } else if (stream.avail_out == kPayloadChunk || status == Z_STREAM_END) {
      break;
    }
  }
  inflateEnd(&stream);
  return result;
}

// Restarts beyond this many are passed over: a host inflates on through
// them, and a few dozen parts already keep every processor busy.
constexpr uint32_t kMaxInflateRestarts = 64;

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
  uint32_t crc = 0;
  switch (context.pool.inflateWhole(patch.ownFile, start, static_cast<uint32_t>(remaining),
                                    patch.containerFile, integrity.containerLength, plan, crc)) {
    case WholeInflate::Unsupported:
      return false;
    case WholeInflate::Corrupt:
      result = msg::PatchCorrupted;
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

// True when `bytes` hold a tail record whose CRC holds; `length` receives
// the payloadLength it keeps.
bool isTailRecord(const uint8_t* bytes, uint32_t& length) {
  for (int i = 0; i < 4; ++i) {
    if (bytes[i] != kTailTag[i]) return false;
  }
  if (littleEndian32(bytes + 8) != crcRegisterUpdate(0xFFFFFFFF, bytes, 8)) return false;
  length = ~littleEndian32(bytes + 4);
  return true;
}

// Looks for a tail record anywhere in the last bytes of the file but its
// own place: one found there means the file was cut or grown behind it.
bool tailRecordMoved(ContainerContext& context, int32_t size, uint32_t imageLength) {
  const uint32_t room = static_cast<uint32_t>(size) - imageLength;
  const uint32_t span = room < kTailSearchSpan ? room : kTailSearchSpan;
  const int32_t ownPlace = size - static_cast<int32_t>(kPatchTrailerSize + kTailRecordSize);
  uint8_t window[kChunkSize + kTailRecordSize];
  // Windows overlap by a record, so that none is missed at a seam.
  for (uint32_t back = span; back >= kTailRecordSize;) {
    const int32_t start = size - static_cast<int32_t>(back);
    const uint32_t count = back < sizeof window ? back : static_cast<uint32_t>(sizeof window);
    if (context.pool.seekTo(context.patch.ownFile, start) != 0 ||
        !context.pool.readExact(context.patch.ownFile, window, count)) {
      return false;
    }
    uint32_t ignored = 0;
    for (uint32_t at = 0; at + kTailRecordSize <= count; ++at) {
      if (start + static_cast<int32_t>(at) != ownPlace && isTailRecord(window + at, ignored)) {
        return true;
      }
    }
    if (count < sizeof window) break;
    back -= count - (kTailRecordSize - 1);
  }
  return false;
}

// Reads the tail record at its place right in front of the trailer.
bool readTailRecord(ContainerContext& context, int32_t size, uint32_t& length) {
  uint8_t tail[kTailRecordSize];
  const int32_t place = size - static_cast<int32_t>(kPatchTrailerSize + kTailRecordSize);
  return place >= 0 && context.pool.seekTo(context.patch.ownFile, place) == 0 &&
         context.pool.readExact(context.patch.ownFile, tail, sizeof tail) &&
         isTailRecord(tail, length);
}

// What the first bytes of the own file tell the host: the length of the
// program image in front of the payload (0 when the host cannot tell) and
// where the payload ends (0 when the file cannot hold one).
struct OwnLayout {
  uint32_t imageLength = 0;
  int32_t payloadEnd = 0;
};

OwnLayout readOwnLayout(ContainerContext& context, int32_t size) {
  OwnLayout layout;
  layout.payloadEnd = size;
  uint8_t head[kProgramHeadSize];
  const uint32_t count = static_cast<uint32_t>(size) < kProgramHeadSize
                             ? static_cast<uint32_t>(size)
                             : kProgramHeadSize;
  const FileHandle own = context.patch.ownFile;
  if (context.pool.seekTo(own, 0) != 0 || !context.pool.readExact(own, head, count)) {
    return layout;
  }
  layout.imageLength = context.platform.programImageLength(head, count);
  if constexpr (kHostSignsPrograms) {
    layout.payloadEnd = static_cast<int32_t>(
        context.platform.payloadEnd(head, count, static_cast<uint32_t>(size)));
  }
  return layout;
}

// A patch of ours whose end is gone (a download that stopped early) still
// starts right behind the program image: its header is at `start`, or the
// extension block's sections and then the header, whose integrity record
// says it is ours and how long that block is.
bool startOfOursAt(ContainerContext& context, int32_t size, uint32_t start) {
  uint32_t at = start;
  for (int section = 0; section < 4; ++section) {
    uint8_t header[kPatchHeaderSize];
    if (at > static_cast<uint32_t>(size) - kPatchHeaderSize ||
        context.pool.seekTo(context.patch.ownFile, static_cast<int32_t>(at)) != 0 ||
        !context.pool.readExact(context.patch.ownFile, header, sizeof header)) {
      return false;
    }
    const uint8_t* block = header + kIntegrityBlockOffset;
    if (carriesIntegrityTag(block) &&
        littleEndian32(block + kIntegrityExtensionLengthAt) == at - start) {
      return true;
    }
    at += kExtensionSectionHeaderSize + littleEndian32(header + 1);
  }
  return false;
}

// Where a signer pads the file to 8 bytes before its certificate table,
// qlbuild puts up to 7 zero bytes between the image and the payload, so
// that the padding never comes behind the trailer.
bool startOfOursBehindImage(ContainerContext& context, int32_t size, uint32_t imageLength) {
  constexpr uint32_t kPaddingAtMost = kHostSignsPrograms ? 7 : 0;
  for (uint32_t padding = 0; imageLength != 0 && padding <= kPaddingAtMost; ++padding) {
    if (startOfOursAt(context, size, imageLength + padding)) return true;
  }
  return false;
}

// Opens the program's own file and reads its trailer and header, and checks
// the integrity record when the header carries one (0, 1, 12, 13).
MessageCode locatePayload(ContainerContext& context) {
  FilePool& pool = context.pool;
  PatchState& patch = context.patch;
  patch.ownFile = pool.openExisting(context.settings.ownPath);
  if (patch.ownFile == 0) return msg::CannotOpenPatch;
  const int32_t fileSize = pool.fileSize(patch.ownFile);
  if (fileSize < static_cast<int32_t>(kPatchTrailerSize)) return msg::UnreadablePatch;
  // Everything from here is measured from the payload's end, which is the
  // file's end unless a signature was appended behind the payload.
  const OwnLayout layout = readOwnLayout(context, fileSize);
  const int32_t size = layout.payloadEnd;
  const uint32_t imageLength = layout.imageLength;
  uint8_t trailer[kPatchTrailerSize];
  if (size < static_cast<int32_t>(kPatchTrailerSize) ||
      pool.seekTo(patch.ownFile, size - static_cast<int32_t>(kPatchTrailerSize)) != 0 ||
      !pool.readExact(patch.ownFile, trailer, 4) ||
      !pool.readExact(patch.ownFile, trailer + 4, 4)) {
    return msg::UnreadablePatch;
  }
  const uint32_t payloadLength = littleEndian32(trailer);
  if (imageLength > static_cast<uint32_t>(size)) return msg::UnreadablePatch;
  // A patch of ours keeps its payloadLength once more, where a damaged
  // trailer cannot take it along, and a cut file shows a tail record that
  // is no longer where it belongs.
  uint32_t keptLength = 0;
  const bool tail = readTailRecord(context, size, keptLength);
  if (tail ? keptLength != payloadLength : tailRecordMoved(context, size, imageLength)) {
    return msg::PatchCorrupted;
  }
  // Without its tail record, a file whose trailer leads to no header of
  // ours, but which starts as a patch of ours, was cut by more than the
  // search span: corrupted, not some other file.
  const MessageCode unreadable = !tail && startOfOursBehindImage(context, size, imageLength)
                                     ? msg::PatchCorrupted
                                     : msg::UnreadablePatch;
  // A payload must hold at least its header and its trailer; anything less
  // would leave a negative count of patch data. A header inside the program
  // image is no header: the trailer was cut off or damaged.
  if (payloadLength < kPatchHeaderSize + kPatchTrailerSize ||
      payloadLength > static_cast<uint32_t>(size) - imageLength) {
    return unreadable;
  }
  uint8_t header[kPatchHeaderSize];
  const int32_t headerPosition = size - static_cast<int32_t>(payloadLength);
  if (pool.seekTo(patch.ownFile, headerPosition) != 0 ||
      !pool.readExact(patch.ownFile, header, kPatchHeaderSize)) {
    return unreadable;
  }
  decodeHeader(header, patch.header);
  const MessageCode integrity =
      readIntegrityRecord(context, header, headerPosition,
                          headerPosition - static_cast<int32_t>(imageLength));
  if (integrity != msg::Ok) return integrity;
  if (!patch.integrity.tagged && (tail || unreadable == msg::PatchCorrupted)) {
    return msg::PatchCorrupted;
  }
  // The patch data starts right behind the header.
  if (pool.seekTo(patch.ownFile, headerPosition + static_cast<int32_t>(kPatchHeaderSize)) != 0) {
    return msg::UnreadablePatch;
  }
  patch.identity.payloadLength = payloadLength;
  patch.payloadEnd = size;
  context.console.reportMessage(msg::PleaseWait);
  return msg::Ok;
}

}  // namespace

namespace {

// Inflates (or copies) the patch data into a new container file (0, 1, 40).
MessageCode unpackPayload(ContainerContext& context) {
  FilePool& pool = context.pool;
  PatchState& patch = context.patch;
  patch.containerFile = createTempFile(context.pool);
  if (patch.containerFile == 0) return msg::TempContainerFull;
  const int32_t remaining = patch.payloadEnd - pool.filePosition(patch.ownFile) -
                            static_cast<int32_t>(kPatchTrailerSize);
  MessageCode result = msg::Ok;
  if ((patch.header.flags & kFlagCompressed) == 0) {
    result = copyPayload(context, remaining);
  } else if (!inflatedByHost(context, remaining, result)) {
    result = inflatePayload(context, remaining);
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

uint8_t recordExecuteBits(ContainerContext& context, uint32_t recordIndex) {
  const IntegrityState& integrity = context.patch.integrity;
  if (recordIndex >= integrity.executeBitsCount || context.patch.ownFile == 0) return 0;
  uint8_t bits = 0;
  const int64_t at = static_cast<int64_t>(integrity.executeBitsPosition) + recordIndex;
  if (context.pool.seekTo(context.patch.ownFile, at) != 0 ||
      !context.pool.readExact(context.patch.ownFile, &bits, 1)) {
    return 0;
  }
  return static_cast<uint8_t>(bits & 0111);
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
