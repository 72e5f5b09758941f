// The attached payload: `PatchHeader`, patch data (raw deflate or stored),
// `PatchTrailer`, and the step that appends it behind the applier's program
// image. Options let tests build payloads the applier must cope with: a lying
// `payloadLength`, cut deflate data, intro lengths that disagree with the
// texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "format/bytes.h"
#include "format/container_writer.h"

namespace ql::builder {

// The 78 header bytes, field by field.
struct PatchHeaderFields {
  uint32_t magic = kPatchMagic;
  uint32_t unreadValue = 0;  // not read by the applier
  uint8_t unreadByte = 0;    // not read by the applier
  uint8_t flags = 0;         // PatchFlags
  std::array<uint8_t, 64> unusedBlock{};
  uint16_t textLength = 0;
  uint16_t commentLength = 0;
};

Bytes encodePatchHeader(const PatchHeaderFields& header);
Bytes encodePatchTrailer(uint32_t payloadLength, uint32_t magic = kPatchMagic);

// One raw deflate stream (no zlib header, no Adler-32), as the applier
// inflates it with window bits -15. Throws std::runtime_error when zlib fails.
Bytes rawDeflate(std::span<const uint8_t> data, int level = 9);

// Any raw deflate compressor will do: the applier only inflates.
using RawDeflateFn = std::function<Bytes(std::span<const uint8_t>)>;

// Where two parts of a raw deflate stream meet that were compressed on
// their own: the later part's first block starts on a byte boundary
// `dataOffset` bytes into the stream, and its output `containerOffset`
// bytes into the container.
struct PartJoin {
  uint32_t dataOffset = 0;
  uint32_t containerOffset = 0;
};

// The packed patch data and where its parts meet, in ascending order (none
// when it was made in one piece). Raw deflate: one stream whose parts an
// applier may inflate side by side. LZMA: one raw LZMA1 stream per part,
// each ending at its part's length without an end marker, with the 5
// bytes of properties that all parts share; the joins are then where each
// part after the first starts.
struct PackedPayload {
  Bytes data;
  std::vector<PartJoin> joins;
  uint8_t codec = kPayloadCodecDeflate;
  std::array<uint8_t, kLzmaPropertiesSize> properties{};
};
using PayloadPackerFn = std::function<PackedPayload(std::span<const uint8_t>)>;

struct PayloadOptions {
  bool compressed = true;
  int level = 9;  // deflate level, 0 to 9
  // When set, compresses the patch data instead of zlib at `level`.
  RawDeflateFn compressor;
  // When set, packs it instead of either; with `integrityRecord`, the
  // joins of its parts (and for LZMA the codec section) go into the
  // extension block, behind `extensionBlock`, so that an applier can
  // decode the parts side by side.
  PayloadPackerFn packer;
  bool noConfirmation = false;
  uint8_t otherFlagBits = 0;  // ORed into `PatchFlags` as they are
  uint32_t headerMagic = kPatchMagic;
  uint32_t trailerMagic = kPatchMagic;
  uint32_t unreadValue = 0;
  uint8_t unreadByte = 0;
  std::array<uint8_t, 64> unusedBlock{};

  // Damage: stored values that disagree with the real ones.
  std::optional<uint16_t> textLength;
  std::optional<uint16_t> commentLength;
  std::optional<uint32_t> payloadLength;
  // Keep only this many bytes of the (compressed or stored) patch data.
  std::optional<size_t> truncateDataTo;
  // Appended to the patch data after compression, before the trailer.
  Bytes extraData;

  // Writes our integrity record into `unusedBlock` (replacing whatever it
  // holds) and puts `extensionBlock` in front of the header, outside
  // `payloadLength`.
  bool integrityRecord = false;
  Bytes extensionBlock;
};

// The 64 bytes of the integrity record for a container, the header fields
// it covers and an extension block (see common/integrity_record.h).
std::array<uint8_t, 64> encodeIntegrityRecord(std::span<const uint8_t> container, const PatchHeaderFields& header,
                                              std::span<const uint8_t> extensionBlock);

// An extension block holding one section of execute bits, one byte per
// record in record order up to the last record with any; empty when no
// record has any.
Bytes encodeExecuteBitsExtension(std::span<const uint8_t> executeBits);

// One step's transform as the extension block names it.
struct StepTransformEntry {
  uint32_t recordIndex = 0;
  uint8_t candidateIndex = 0;
  const CandidateTransform* transform = nullptr;
};

// The reference-transforms section (common/reference_transform.h), the
// entries ascending by record and candidate; empty when there are none.
Bytes encodeReferenceTransformsExtension(std::span<const StepTransformEntry> entries);

// The transforms of a model's Update records, numbered as the applier
// numbers records (all roots, End not counted).
std::vector<StepTransformEntry> stepTransformsOf(const ContainerModel& model);

// An extension block section listing where the parts of the patch data's
// deflate stream meet.
Bytes encodeInflateRestartsExtension(std::span<const PartJoin> joins);

// An extension block section naming the payload's codec, its properties
// and where its parts start (common/integrity_record.h).
Bytes encodeCodecExtension(uint8_t codec, std::span<const uint8_t> properties, std::span<const PartJoin> joins);

// Header, data and trailer (behind the extension block, if any) for an
// already serialised container whose intro texts have the given lengths.
Bytes buildPayload(std::span<const uint8_t> container, size_t textLength, size_t commentLength,
                   const PayloadOptions& options = {});

// Serialises the model and builds its payload. Texts longer than a 16-bit
// length field can hold are refused unless the lengths are overridden.
Bytes buildPayload(const ContainerModel& model, const PayloadOptions& options = {});

// The self-applying file: the applier's program image, then the payload.
Bytes attach(std::span<const uint8_t> stub, std::span<const uint8_t> payload);

}  // namespace ql::builder
