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

// The literal bytes of `chunks`, back to back.
builder::Bytes literalBytes(const builder::Bytes& inserts, const std::vector<builder::LiteralChunk>& chunks) {
  builder::Bytes bytes;
  for (const builder::LiteralChunk& chunk : chunks) {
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

void chooseCodeFilter(builder::EncodedDelta& delta, uint32_t targetLength, uint8_t kind,
                      std::optional<builder::CandidateTransform>& transform, unsigned threads) {
  if (kind == 0) return;
  const std::vector<builder::LiteralChunk>& chunks = delta.literalChunks;
  builder::Bytes& inserts = delta.streams.insertBytes;
  builder::Bytes plain = literalBytes(inserts, chunks);
  if (plain.size() < kFewestLiteralBytes) return;
  builder::Bytes filtered = plain;
  size_t at = 0;
  for (const builder::LiteralChunk& chunk : chunks) {
    encodeCodeChunk(filtered.data() + at, chunk.length, chunk.position);
    at += chunk.length;
  }
  const size_t entryCost = transform ? 0 : kTransformEntryHeaderSize;
  const PackedSizes packed = packedSizes(plain, filtered, threads);
  if (packed.filtered + entryCost >= packed.plain) return;
  at = 0;
  for (const builder::LiteralChunk& chunk : chunks) {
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
