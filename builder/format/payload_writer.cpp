#include "format/payload_writer.h"

#include <zlib.h>

#include <stdexcept>
#include <string>

#include "common/integrity_record.h"
#include "common/pe_image.h"
#include "format/crc.h"

namespace ql::builder {

// Each field where the applier reads it (common/patch_format.h).
Bytes encodePatchHeader(const PatchHeaderFields& header) {
  Bytes out(kPatchHeaderSize, 0);
  patchU32(out, kHeaderMagicAt, header.magic);
  patchU32(out, kHeaderUnreadValueAt, header.unreadValue);
  out[kHeaderUnreadByteAt] = header.unreadByte;
  out[kHeaderFlagsAt] = header.flags;
  std::copy(header.unusedBlock.begin(), header.unusedBlock.end(), out.begin() + kHeaderBlockAt);
  patchU16(out, kHeaderTextLengthAt, header.textLength);
  patchU16(out, kHeaderCommentLengthAt, header.commentLength);
  return out;
}

// The trailer is how the applier finds the header, so its length field is
// the one value a payload cannot do without.
Bytes encodePatchTrailer(uint32_t payloadLength, uint32_t magic) {
  Bytes out(kPatchTrailerSize, 0);
  patchU32(out, kTrailerPayloadLengthAt, payloadLength);
  patchU32(out, kTrailerMagicAt, magic);
  return out;
}

// The record promises what the applier must inflate and which header
// fields it must read, and covers itself, so that any damage is seen.
std::array<uint8_t, 64> encodeIntegrityRecord(std::span<const uint8_t> container, const PatchHeaderFields& header,
                                              std::span<const uint8_t> extensionBlock) {
  if (container.size() > 0xFFFFFFFFu || extensionBlock.size() > 0xFFFFFFFFu) {
    throw std::invalid_argument("container or extension block over 4 GiB");
  }
  Bytes fields;
  appendU8(fields, header.flags);
  appendU16(fields, header.textLength);
  appendU16(fields, header.commentLength);
  Bytes record(kIntegrityBlockSize, 0);
  std::copy(std::begin(kIntegrityTag), std::end(kIntegrityTag), record.begin());
  record[kIntegrityVersionAt] = kIntegrityVersion;
  patchU32(record, kIntegrityContainerLengthAt, static_cast<uint32_t>(container.size()));
  patchU32(record, kIntegrityContainerCrcAt, rawCrc(container));
  patchU32(record, kIntegrityHeaderCrcAt, rawCrc(fields));
  patchU32(record, kIntegrityExtensionLengthAt, static_cast<uint32_t>(extensionBlock.size()));
  patchU32(record, kIntegrityExtensionCrcAt, extensionBlock.empty() ? 0 : rawCrc(extensionBlock));
  patchU32(record, kIntegrityRecordCrcAt, rawCrc(record.data(), kIntegrityCoveredBytes));
  std::array<uint8_t, kIntegrityBlockSize> block{};
  std::copy(record.begin(), record.end(), block.begin());
  return block;
}

// The section stops at the last record with execute bits, since the
// applier reads a record past its end as having none; a patch whose files
// have none carries no section. The block lies outside the packed
// container, so each byte left out is a byte of the patch.
Bytes encodeExecuteBitsExtension(std::span<const uint8_t> executeBits) {
  size_t count = executeBits.size();
  while (count > 0 && executeBits[count - 1] == 0) --count;
  if (count == 0) return {};
  Bytes out;
  appendU8(out, kExtensionExecuteBits);
  appendU32(out, static_cast<uint32_t>(count));
  appendBytes(out, executeBits.first(count));
  return out;
}

Bytes encodeReferenceTransformsExtension(std::span<const StepTransformEntry> entries) {
  if (entries.empty()) return {};
  Bytes body;
  for (const StepTransformEntry& entry : entries) {
    const CandidateTransform& transform = *entry.transform;
    appendU32(body, entry.recordIndex);
    appendU8(body, entry.candidateIndex);
    appendU8(body, transform.kind);
    appendU8(body, transform.insertFilter);
    appendU8(body, 0);
    appendU32(body, transform.sourceSize);
    appendU32(body, transform.targetSize);
    appendU32(body, transform.newImageSpan);
    appendU32(body, transform.changedReferences);
    appendU32(body, static_cast<uint32_t>(transform.ranges.size()));
    for (const ReferenceRange& range : transform.ranges) {
      appendU32(body, range.start);
      appendU32(body, range.length);
      appendU32(body, static_cast<uint32_t>(range.shift));
    }
  }
  Bytes out;
  appendU8(out, kExtensionReferenceTransforms);
  appendU32(out, static_cast<uint32_t>(body.size()));
  appendBytes(out, body);
  return out;
}

std::vector<StepTransformEntry> stepTransformsOf(const ContainerModel& model) {
  std::vector<StepTransformEntry> entries;
  uint32_t index = 0;
  for (const Root& root : model.roots) {
    for (const Record& record : root.records) {
      if (const auto* update = std::get_if<UpdateRecord>(&record)) {
        for (size_t k = 0; k < update->candidates.size(); ++k) {
          const auto& transform = update->candidates[k].transform;
          if (transform) entries.push_back({index, static_cast<uint8_t>(k), &*transform});
        }
      }
      ++index;
    }
  }
  return entries;
}

namespace {

// Each join as the applier reads it: where it lies in the patch data, then
// in the container.
void appendJoins(Bytes& out, std::span<const PartJoin> joins) {
  for (const PartJoin& join : joins) {
    appendU32(out, join.dataOffset);
    appendU32(out, join.containerOffset);
  }
}

}  // namespace

Bytes encodeInflateRestartsExtension(std::span<const PartJoin> joins) {
  Bytes out;
  appendU8(out, kExtensionInflateRestarts);
  appendU32(out, static_cast<uint32_t>(joins.size() * kInflateRestartSize));
  appendJoins(out, joins);
  return out;
}

Bytes encodeCodecExtension(uint8_t codec, std::span<const uint8_t> properties, std::span<const PartJoin> joins) {
  Bytes out;
  appendU8(out, kExtensionPayloadCodec);
  appendU32(out, static_cast<uint32_t>(kCodecSectionFixedSize + joins.size() * kInflateRestartSize));
  appendU8(out, codec);
  appendBytes(out, properties);
  appendJoins(out, joins);
  return out;
}

// Negative window bits select raw deflate, which is what the applier's
// inflate expects; the whole input is handed over at once with Z_FINISH.
Bytes rawDeflate(std::span<const uint8_t> data, int level) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + 16);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish: " + std::to_string(result));
  out.resize(produced);
  return out;
}

// The applier takes the header's position from the trailer's length field,
// so it is computed over exactly what is written unless a test overrides it.
Bytes buildPayload(std::span<const uint8_t> container, size_t textLength, size_t commentLength,
                   const PayloadOptions& options) {
  if (!options.textLength && textLength > 0xFFFF) throw std::invalid_argument("text longer than textLength holds");
  if (!options.commentLength && commentLength > 0xFFFF) {
    throw std::invalid_argument("comment longer than commentLength holds");
  }
  PatchHeaderFields header;
  header.magic = options.headerMagic;
  header.unreadValue = options.unreadValue;
  header.unreadByte = options.unreadByte;
  header.flags = static_cast<uint8_t>((options.compressed ? kFlagCompressed : 0) |
                                           (options.noConfirmation ? kFlagNoConfirmation : 0) | options.otherFlagBits);
  header.unusedBlock = options.unusedBlock;
  header.textLength = options.textLength.value_or(static_cast<uint16_t>(textLength));
  header.commentLength = options.commentLength.value_or(static_cast<uint16_t>(commentLength));
  PackedPayload compressed;
  if (!options.compressed) {
    compressed.data.assign(container.begin(), container.end());
  } else if (options.packer) {
    compressed = options.packer(container);
  } else {
    compressed.data = options.compressor ? options.compressor(container) : rawDeflate(container, options.level);
  }
  Bytes& data = compressed.data;
  if (options.truncateDataTo && *options.truncateDataTo < data.size()) data.resize(*options.truncateDataTo);
  appendBytes(data, options.extraData);
  // The record covers the extension block, so the joins, known only once
  // the data is compressed, go in first. An LZMA payload cannot be read
  // without its codec section, so it needs the record.
  Bytes extension = options.extensionBlock;
  if (compressed.codec != kPayloadCodecDeflate && options.compressed) {
    if (!options.integrityRecord) throw std::invalid_argument("an LZMA payload needs the integrity record");
    appendBytes(extension, encodeCodecExtension(compressed.codec, compressed.properties, compressed.joins));
  } else if (options.integrityRecord && !compressed.joins.empty()) {
    appendBytes(extension, encodeInflateRestartsExtension(compressed.joins));
  }
  if (options.integrityRecord) header.unusedBlock = encodeIntegrityRecord(container, header, extension);

  Bytes payload = extension;
  appendBytes(payload, encodePatchHeader(header));
  appendBytes(payload, data);
  // The applier reads nothing behind the deflate stream, so the tail record
  // goes there; stored data would take it into the container.
  const bool tail = options.integrityRecord && options.compressed;
  const size_t actualLength =
      payload.size() - extension.size() + (tail ? kTailRecordSize : 0) + kPatchTrailerSize;
  if (tail) {
    Bytes record(kTailRecordSize, 0);
    std::copy(std::begin(kTailTag), std::end(kTailTag), record.begin());
    patchU32(record, kTailLengthAt, ~static_cast<uint32_t>(actualLength));
    patchU32(record, kTailCrcAt, rawCrc(record.data(), kTailCrcAt));
    appendBytes(payload, record);
  }
  if (!options.payloadLength && actualLength > 0xFFFFFFFFu) throw std::invalid_argument("payload over 4 GiB");
  appendBytes(payload, encodePatchTrailer(options.payloadLength.value_or(static_cast<uint32_t>(actualLength)),
                                          options.trailerMagic));
  return payload;
}

// The intro lengths come from the model's own texts.
Bytes buildPayload(const ContainerModel& model, const PayloadOptions& options) {
  const Bytes container = serialiseContainer(model);
  return buildPayload(container, model.text.size(), model.comment.size(), options);
}

// The program image is copied unchanged; the applier finds the payload from
// the end of its file, so the image may have any size. A signer appends the
// certificate table of a Windows program at an 8-byte boundary, padding the
// file with zeros up to it: zeros in front of the payload make a Windows
// patch's length a multiple of 8, so that its trailer stays right in front
// of the table.
Bytes attach(std::span<const uint8_t> stub, std::span<const uint8_t> payload) {
  Bytes out(stub.begin(), stub.end());
  PeLayout layout;
  const uint32_t head = stub.size() < kPeHeadSize ? static_cast<uint32_t>(stub.size()) : kPeHeadSize;
  if (readPeLayout(stub.data(), head, layout)) {
    out.resize(out.size() + (8 - (stub.size() + payload.size()) % 8) % 8, 0);
  }
  appendBytes(out, payload);
  return out;
}

}  // namespace ql::builder
