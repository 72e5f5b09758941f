// Finding the payload behind the program image: the trailer, the header,
// the tail record, and the integrity record with its extension block.
#include "container/payload_locate.h"

#include <cstring>

#include "platform/crc_register.h"
#include "common/little_endian.h"
#include "common/integrity_record.h"
#include "common/reference_transform.h"
#include "container/payload.h"
#include "platform/target_limits.h"

namespace ql {
namespace {

constexpr uint32_t kChunkSize = 1024;

void decodeHeader(const uint8_t* bytes, PatchHeader& header) {
  header.magic = littleEndian32(bytes + kHeaderMagicAt);
  header.unreadValue = littleEndian32(bytes + kHeaderUnreadValueAt);
  header.unreadByte = bytes[kHeaderUnreadByteAt];
  header.flags = bytes[kHeaderFlagsAt];
  std::memcpy(header.unusedBlock, bytes + kHeaderBlockAt, sizeof header.unusedBlock);
  header.textLength = littleEndian16(bytes + kHeaderTextLengthAt);
  header.commentLength = littleEndian16(bytes + kHeaderCommentLengthAt);
}

// Our tag, also with one bit flipped: a damaged tag must not turn a patch
// of ours into one that is read unchecked.
bool carriesIntegrityTag(const uint8_t* block) {
  int differingBits = 0;
  for (int i = 0; i < 4; ++i) {
    differingBits += __builtin_popcount(static_cast<unsigned>(block[i] ^ kIntegrityTag[i]));
  }
  return differingBits <= 1;
}

// Takes the codec section at `position` in the own file: a codec this host
// decodes, and a part table of whole entries. The parts' order and bounds
// are checked as they are decoded.
[[maybe_unused]] MessageCode readCodecSection(ContainerContext& context, int32_t position, uint32_t length) {
  uint8_t fixed[kCodecSectionFixedSize];
  if (length < kCodecSectionFixedSize || (length - kCodecSectionFixedSize) % kInflateRestartSize != 0 ||
      context.pool.seekTo(context.patch.ownFile, position) != 0 ||
      !context.pool.readExact(context.patch.ownFile, fixed, sizeof fixed) ||
      context.platform.payloadDecoder(fixed[0]) == nullptr) {
    return msg::PatchCorrupted;
  }
  IntegrityState& integrity = context.patch.integrity;
  integrity.codec = fixed[0];
  std::memcpy(integrity.codecProperties, fixed + 1, kLzmaPropertiesSize);
  integrity.restartsPosition = static_cast<uint32_t>(position) + kCodecSectionFixedSize;
  integrity.restartsCount = (length - kCodecSectionFixedSize) / kInflateRestartSize;
  return msg::Ok;
}

// One entry of the reference-transforms section, as its fixed part says.
struct TransformEntry {
  uint32_t recordIndex = 0;
  uint32_t candidateIndex = 0;
  uint8_t kind = 0;
  uint8_t insertFilter = 0;
  uint32_t sourceSize = 0;
  uint32_t targetSize = 0;
  uint32_t newImageSpan = 0;
  uint32_t rangeCount = 0;
};

bool readTransformEntry(ContainerContext& context, uint32_t position, TransformEntry& entry) {
  uint8_t fixed[kTransformEntryHeaderSize];
  if (context.pool.seekTo(context.patch.ownFile, position) != 0 ||
      !context.pool.readExact(context.patch.ownFile, fixed, sizeof fixed)) {
    return false;
  }
  entry.recordIndex = littleEndian32(fixed);
  entry.candidateIndex = fixed[4];
  entry.kind = fixed[5];
  entry.insertFilter = fixed[6];
  entry.sourceSize = littleEndian32(fixed + 8);
  entry.targetSize = littleEndian32(fixed + 12);
  entry.newImageSpan = littleEndian32(fixed + 16);
  entry.rangeCount = littleEndian32(fixed + 24);
  const bool filtered = entry.insertFilter == kInsertFilterX86;
  return (filtered || entry.insertFilter == kInsertFilterNone) && fixed[7] == 0 &&
         entry.kind >= kExecutableElf64X86_64 && entry.kind <= kExecutablePe32Plus &&
         (entry.rangeCount >= 1 || filtered) && entry.rangeCount <= kMaxReferenceRanges;
}

// Whether one range keeps to the map's rules: not empty, behind the one
// before it, and moved to a place inside the new image. That the range
// lies inside the old image is checked against the old file itself, when
// the step is decoded.
bool rangeFits(const ReferenceRange& range, uint64_t& previousEnd, const TransformEntry& entry) {
  const uint64_t start = range.start;
  const uint64_t end = start + range.length;
  const int64_t movedStart = static_cast<int64_t>(start) + range.shift;
  const bool fits = range.length != 0 && start >= previousEnd && movedStart >= 0 &&
                    static_cast<uint64_t>(movedStart) + range.length <= entry.newImageSpan;
  previousEnd = end;
  return fits;
}

ReferenceRange decodeRange(const uint8_t* bytes) {
  return ReferenceRange{littleEndian32(bytes), littleEndian32(bytes + 4),
                        static_cast<int32_t>(littleEndian32(bytes + 8))};
}

// Reads the ranges of the entry at `position` a chunk at a time, handing
// each to `take`; false at the first that cannot be read or that `take`
// refuses.
template <class Take>
bool forEachRange(ContainerContext& context, uint32_t position, uint32_t count, Take take) {
  uint8_t chunk[kTransformRangeSize * 64];
  if (context.pool.seekTo(context.patch.ownFile, position) != 0) return false;
  for (uint32_t done = 0; done < count;) {
    const uint32_t batch = count - done < 64 ? count - done : 64;
    if (!context.pool.readExact(context.patch.ownFile, chunk, batch * kTransformRangeSize)) return false;
    for (uint32_t k = 0; k < batch; ++k) {
      if (!take(done + k, decodeRange(chunk + k * kTransformRangeSize))) return false;
    }
    done += batch;
  }
  return true;
}

// Checks every entry of the reference-transforms section at `position`:
// entries whole and in order, each map's ranges by the rules above. A map
// that breaks them would make the view read or write outside its files.
[[maybe_unused]] MessageCode readTransformsSection(ContainerContext& context, uint32_t position, uint32_t length) {
  bool first = true;
  uint64_t previousKey = 0;
  for (uint32_t at = 0; at < length;) {
    TransformEntry entry;
    if (length - at < kTransformEntryHeaderSize || !readTransformEntry(context, position + at, entry)) {
      return msg::PatchCorrupted;
    }
    const uint64_t key = (uint64_t{entry.recordIndex} << 8) | entry.candidateIndex;
    const uint64_t rangesLength = uint64_t{entry.rangeCount} * kTransformRangeSize;
    if ((!first && key <= previousKey) || rangesLength > length - at - kTransformEntryHeaderSize) {
      return msg::PatchCorrupted;
    }
    uint64_t previousEnd = 0;
    if (!forEachRange(context, position + at + kTransformEntryHeaderSize, entry.rangeCount,
                      [&](uint32_t, const ReferenceRange& range) { return rangeFits(range, previousEnd, entry); })) {
      return msg::PatchCorrupted;
    }
    first = false;
    previousKey = key;
    at += kTransformEntryHeaderSize + static_cast<uint32_t>(rangesLength);
  }
  return msg::Ok;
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
  uint32_t reg = kCrcStart;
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
      if (section[0] == kExtensionInflateRestarts && integrity.codec == kPayloadCodecDeflate) {
        integrity.restartsPosition = static_cast<uint32_t>(start) + at;
        integrity.restartsCount = sectionLength / kInflateRestartSize;
      }
    }
    if constexpr (!kHostDecodesCodecs && !kHostTransformsReferences) {
      // A stub that decodes raw deflate alone cannot read a patch packed
      // otherwise, and one without the reference view cannot rebuild what
      // a step with a transform makes.
      if (section[0] == kExtensionPayloadCodec || section[0] == kExtensionReferenceTransforms) {
        return msg::PatchCorrupted;
      }
    } else {
      if (section[0] == kExtensionPayloadCodec) {
        const MessageCode codec = readCodecSection(context, start + static_cast<int32_t>(at), sectionLength);
        if (codec != msg::Ok) return codec;
      }
      if (section[0] == kExtensionReferenceTransforms) {
        const MessageCode transforms =
            readTransformsSection(context, static_cast<uint32_t>(start) + at, sectionLength);
        if (transforms != msg::Ok) return transforms;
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
          crcRegisterUpdate(kCrcStart, block, kIntegrityCoveredBytes)) {
    return msg::PatchCorrupted;
  }
  const uint8_t fields[5] = {header[kHeaderFlagsAt], header[kHeaderTextLengthAt], header[kHeaderTextLengthAt + 1],
                             header[kHeaderCommentLengthAt], header[kHeaderCommentLengthAt + 1]};
  if (littleEndian32(block + kIntegrityHeaderCrcAt) !=
      crcRegisterUpdate(kCrcStart, fields, sizeof fields)) {
    return msg::PatchCorrupted;
  }
  integrity.containerLength = littleEndian32(block + kIntegrityContainerLengthAt);
  integrity.containerCrc = littleEndian32(block + kIntegrityContainerCrcAt);
  return readExtensionBlock(context, headerPosition, static_cast<uint32_t>(room),
                            littleEndian32(block + kIntegrityExtensionLengthAt),
                            littleEndian32(block + kIntegrityExtensionCrcAt));
}

// True when `bytes` hold a tail record whose CRC holds; `length` receives
// the payloadLength it keeps.
bool isTailRecord(const uint8_t* bytes, uint32_t& length) {
  for (int i = 0; i < 4; ++i) {
    if (bytes[i] != kTailTag[i]) return false;
  }
  if (littleEndian32(bytes + kTailCrcAt) != crcRegisterUpdate(kCrcStart, bytes, kTailCrcAt)) return false;
  length = ~littleEndian32(bytes + kTailLengthAt);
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

}  // namespace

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
  // A certificate table that claims bytes beyond the file's end: a signed
  // patch of ours that was cut (or whose table was changed) still starts
  // right behind its image, and is damaged; any other such file is none.
  if (kHostSignsPrograms && layout.payloadEnd == 0) {
    return startOfOursBehindImage(context, fileSize, layout.imageLength) ? msg::PatchCorrupted
                                                                          : msg::UnreadablePatch;
  }
  const int32_t size = layout.payloadEnd;
  const uint32_t imageLength = layout.imageLength;
  uint8_t trailer[kPatchTrailerSize];
  if (size < static_cast<int32_t>(kPatchTrailerSize) ||
      pool.seekTo(patch.ownFile, size - static_cast<int32_t>(kPatchTrailerSize)) != 0 ||
      !pool.readExact(patch.ownFile, trailer, 4) ||
      !pool.readExact(patch.ownFile, trailer + 4, 4)) {
    return msg::UnreadablePatch;
  }
  const uint32_t payloadLength = littleEndian32(trailer + kTrailerPayloadLengthAt);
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


// The extension block was checked whole before the introduction; its
// place follows from the header's, which lies payloadLength before the
// payload's end.
bool findTransformsSection(ContainerContext& context, uint32_t& position, uint32_t& length) {
  const PatchState& patch = context.patch;
  if (!patch.integrity.tagged) return false;
  const uint32_t blockLength = littleEndian32(patch.header.unusedBlock + kIntegrityExtensionLengthAt);
  const uint32_t headerAt = static_cast<uint32_t>(patch.payloadEnd) - patch.identity.payloadLength;
  const uint32_t start = headerAt - blockLength;
  for (uint32_t at = 0; at + kExtensionSectionHeaderSize <= blockLength;) {
    uint8_t section[kExtensionSectionHeaderSize];
    if (context.pool.seekTo(patch.ownFile, start + at) != 0 ||
        !context.pool.readExact(patch.ownFile, section, sizeof section)) {
      return false;
    }
    at += kExtensionSectionHeaderSize;
    if (section[0] == kExtensionReferenceTransforms) {
      position = start + at;
      length = littleEndian32(section + 1);
      return true;
    }
    at += littleEndian32(section + 1);
  }
  return false;
}

// The section was checked whole before the introduction, so the walk only
// looks for the entry.
MessageCode loadStepTransform(ContainerContext& context, uint32_t recordIndex, uint32_t candidateIndex,
                              StepTransform& transform) {
  transform.kind = 0;
  transform.insertFilter = kInsertFilterNone;
  uint32_t start = 0;
  uint32_t length = 0;
  if (!findTransformsSection(context, start, length)) return msg::Ok;
  for (uint32_t at = 0; at < length;) {
    TransformEntry entry;
    const uint32_t position = start + at;
    if (!readTransformEntry(context, position, entry)) return msg::PatchCorrupted;
    if (entry.recordIndex == recordIndex && entry.candidateIndex == candidateIndex) {
      if (!forEachRange(context, position + kTransformEntryHeaderSize, entry.rangeCount,
                        [&](uint32_t k, const ReferenceRange& range) {
                          transform.ranges[k] = range;
                          return true;
                        })) {
        return msg::PatchCorrupted;
      }
      // A step with a filter alone reads its source as it is.
      transform.kind = entry.rangeCount != 0 ? entry.kind : 0;
      transform.insertFilter = entry.insertFilter;
      transform.sourceSize = entry.sourceSize;
      transform.targetSize = entry.targetSize;
      transform.rangeCount = entry.rangeCount;
      return msg::Ok;
    }
    at += kTransformEntryHeaderSize + entry.rangeCount * kTransformRangeSize;
  }
  return msg::Ok;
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

}  // namespace ql
