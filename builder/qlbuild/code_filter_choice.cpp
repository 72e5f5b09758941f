#include "qlbuild/code_filter_choice.h"

#include <algorithm>

#include "common/reference_transform.h"
#include "engine/code_filter.h"
#include "format/lzma_writer.h"
#include "qlbuild/executor.h"

namespace ql::qlbuild {

namespace {

// Fewer literal bytes than this cannot repay the filter's entry in the
// extension block, let alone the packing that weighs it.
constexpr size_t kFewestLiteralBytes = 4096;
// The literal bytes are weighed in pieces of this size side by side.
constexpr size_t kWeighedPiece = size_t{512} << 10;

// The delta's command streams, read as the applier's decoder reads them:
// number bytes, and the two flag streams a bit at a time, least
// significant first. Past their ends they read as 0, as there.
class CommandWalk {
 public:
  CommandWalk(const builder::EncodedDelta& delta, uint32_t targetLength)
      : streams_(delta.streams),
        limit_((delta.deltaFlags & kDeltaReachesOutput) != 0
                   ? static_cast<int64_t>(static_cast<int32_t>(delta.sourceSize + targetLength))
                   : std::max<int64_t>(static_cast<int32_t>(delta.sourceSize), static_cast<int32_t>(targetLength))) {}

  bool more() const { return numberAt_ < streams_.numberBytes.size(); }
  uint32_t byte() { return more() ? streams_.numberBytes[numberAt_++] : (numberAt_++, 0u); }
  uint32_t bitA() { return bit(streams_.flagBitsA, bitA_); }
  uint32_t bitB() { return bit(streams_.flagBitsB, bitB_); }

  int32_t number() {
    uint32_t magnitude = byte();
    if (limit_ > 255 && bitB()) {
      magnitude |= byte() << 8;
      if (limit_ > 65535 && bitA()) {
        magnitude |= byte() << 16;
        if (limit_ > 16777215 && bitA()) magnitude |= byte() << 24;
      }
    }
    if (bitB()) magnitude = 0u - magnitude;
    return static_cast<int32_t>(magnitude);
  }

 private:
  static uint32_t bit(const builder::Bytes& stream, size_t& at) {
    const size_t index = at / 8;
    const uint32_t value = index < stream.size() ? (stream[index] >> (at % 8)) & 1u : 0u;
    ++at;
    return value;
  }

  const builder::DeltaStreams& streams_;
  const int64_t limit_;
  size_t numberAt_ = 0;
  size_t bitA_ = 0;
  size_t bitB_ = 0;
};

// The literal bytes of `chunks`, back to back.
builder::Bytes literalBytes(const builder::Bytes& inserts, const std::vector<LiteralChunk>& chunks) {
  builder::Bytes bytes;
  for (const LiteralChunk& chunk : chunks) {
    bytes.insert(bytes.end(), inserts.begin() + chunk.streamOffset,
                 inserts.begin() + chunk.streamOffset + chunk.length);
  }
  return bytes;
}

// What `plain` and `filtered` pack to with LZMA's fastest preset, each in
// pieces, all pieces side by side: the filter changes the literal bytes
// alone, and how much it takes away from them ranks it well enough.
struct PackedSizes {
  size_t plain = 0;
  size_t filtered = 0;
};

PackedSizes packedSizes(const builder::Bytes& plain, const builder::Bytes& filtered, unsigned threads) {
  const size_t pieces = (plain.size() + kWeighedPiece - 1) / kWeighedPiece;
  std::vector<size_t> sizes(2 * pieces);
  builder::LzmaSettings settings;
  settings.preset = 1;
  forEachParallel(sizes.size(), threads, [&](size_t k) {
    const builder::Bytes& bytes = k < pieces ? plain : filtered;
    const size_t at = (k % pieces) * kWeighedPiece;
    sizes[k] = builder::lzmaRawSize(std::span<const uint8_t>(bytes).subspan(at, std::min(kWeighedPiece, bytes.size() - at)),
                                    settings);
  });
  PackedSizes packed;
  for (size_t k = 0; k < sizes.size(); ++k) (k < pieces ? packed.plain : packed.filtered) += sizes[k];
  return packed;
}

}  // namespace

std::vector<LiteralChunk> literalChunks(const builder::EncodedDelta& delta, uint32_t targetLength) {
  std::vector<LiteralChunk> chunks;
  CommandWalk walk(delta, targetLength);
  const uint32_t block = delta.blockSize;
  uint32_t produced = 0;
  uint32_t inserted = 0;
  uint8_t tailLength = 0;
  uint16_t tailCounter = 0;
  while (walk.more()) {
    const int32_t x = walk.number();
    if (x == 0) {
      tailCounter = static_cast<uint16_t>(tailCounter - 1);
    } else if (x > 0) {
      walk.number();  // the copy's distance moves no output
      if (tailCounter == 0) {
        tailLength = static_cast<uint8_t>(walk.byte());
        tailCounter = delta.tailPeriod;
      }
      tailCounter = static_cast<uint16_t>(tailCounter - 1);
      produced += static_cast<uint32_t>(x) + tailLength;
    } else {
      if (block == 0) break;
      const uint32_t length = 0u - static_cast<uint32_t>(x);
      for (uint32_t i = 0; i < length;) {
        const uint32_t remaining = length - i;
        const uint32_t chunk = (block <= remaining && remaining < 2 * block) ? remaining : std::min(block, remaining);
        if (walk.bitA() != 0) chunks.push_back({inserted, chunk, produced});
        inserted += chunk;
        produced += chunk;
        if (chunk == remaining) break;
        i += block;
      }
    }
  }
  return chunks;
}

void chooseCodeFilter(builder::EncodedDelta& delta, uint32_t targetLength, uint8_t kind,
                      std::optional<builder::CandidateTransform>& transform, unsigned threads) {
  if (kind == 0) return;
  const std::vector<LiteralChunk> chunks = literalChunks(delta, targetLength);
  builder::Bytes& inserts = delta.streams.insertBytes;
  builder::Bytes plain = literalBytes(inserts, chunks);
  if (plain.size() < kFewestLiteralBytes) return;
  builder::Bytes filtered = plain;
  size_t at = 0;
  for (const LiteralChunk& chunk : chunks) {
    encodeCodeChunk(filtered.data() + at, chunk.length, chunk.position);
    at += chunk.length;
  }
  const size_t entryCost = transform ? 0 : kTransformEntryHeaderSize;
  const PackedSizes packed = packedSizes(plain, filtered, threads);
  if (packed.filtered + entryCost >= packed.plain) return;
  at = 0;
  for (const LiteralChunk& chunk : chunks) {
    std::copy_n(filtered.begin() + at, chunk.length, inserts.begin() + chunk.streamOffset);
    at += chunk.length;
  }
  if (!transform) {
    transform.emplace();
    transform->kind = kind;
    transform->sourceSize = delta.sourceSize;
    transform->targetSize = targetLength;
  }
  transform->insertFilter = kInsertFilterX86;
}

}  // namespace ql::qlbuild
