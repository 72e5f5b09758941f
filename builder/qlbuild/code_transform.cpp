#include "qlbuild/code_transform.h"

#include <algorithm>

#include "engine/reference_scanner.h"
#include "format/crc.h"
#include "qlbuild/parallel.h"
#include "qlbuild/strong_deflate.h"

namespace ql::qlbuild {

namespace {

// Matches shorter than this are left out of the map at first: a short
// string found far away would give its whole neighbourhood a wrong shift.
constexpr uint32_t kShortestMatch = 64;

// Streams are estimated in pieces of this size, side by side.
constexpr size_t kEstimatePiece = 4u << 20;

bool readMemory(void* context, uint32_t offset, uint8_t* buffer, uint32_t count) {
  const auto& file = *static_cast<const std::span<const uint8_t>*>(context);
  if (offset > file.size() || count > file.size() - offset) return false;
  std::copy_n(file.begin() + offset, count, buffer);
  return true;
}

ImageLayout layoutOf(std::span<const uint8_t> file) {
  ImageLayout layout;
  if (file.size() > UINT32_MAX) return layout;
  readImageLayout(ImageReader{readMemory, &file}, static_cast<uint32_t>(file.size()), layout);
  return layout;
}

// The matches of at least `shortest` bytes as ranges, ascending, each
// clipped to start behind the one before, and joined with a neighbour of
// the same shift.
std::vector<ReferenceRange> rangesOf(std::vector<builder::MatchedSpan> matches, uint32_t shortest,
                                     uint32_t sourceSize, uint32_t targetSize) {
  std::sort(matches.begin(), matches.end(), [](const builder::MatchedSpan& a, const builder::MatchedSpan& b) {
    return a.sourceStart != b.sourceStart ? a.sourceStart < b.sourceStart : a.length > b.length;
  });
  std::vector<ReferenceRange> ranges;
  uint64_t end = 0;
  for (const builder::MatchedSpan& match : matches) {
    if (match.length < shortest) continue;
    const uint64_t from = std::max<uint64_t>(match.sourceStart, end);
    const uint64_t to = uint64_t{match.sourceStart} + match.length;
    const uint64_t targetEnd = uint64_t{match.targetStart} + match.length;
    if (from >= to || to > sourceSize || targetEnd > targetSize) continue;
    const int64_t shift = int64_t{match.targetStart} - int64_t{match.sourceStart};
    if (!ranges.empty() && ranges.back().shift == shift) {
      ranges.back().length = static_cast<uint32_t>(to - ranges.back().start);
    } else {
      ranges.push_back({static_cast<uint32_t>(from), static_cast<uint32_t>(to - from), static_cast<int32_t>(shift)});
    }
    end = to;
  }
  return ranges;
}

void appendStreams(const builder::EncodedDelta& delta, std::vector<std::span<const uint8_t>>& pieces) {
  for (int j = 0; j < kStreamCount; ++j) {
    const std::span<const uint8_t> stream(delta.streams.stream(j));
    for (size_t at = 0; at < stream.size(); at += kEstimatePiece) {
      pieces.push_back(stream.subspan(at, std::min(kEstimatePiece, stream.size() - at)));
    }
  }
}

// What the extension block spends on a map: it is stored as it is.
size_t mapBytes(const builder::CandidateTransform& transform) {
  return kTransformEntryHeaderSize + transform.ranges.size() * kTransformRangeSize;
}

}  // namespace

uint8_t executableKindOf(std::span<const uint8_t> file) { return layoutOf(file).kind; }

std::vector<ReferenceRange> mapFromMatches(std::span<const builder::MatchedSpan> matches, uint32_t sourceSize,
                                           uint32_t targetSize) {
  const std::vector<builder::MatchedSpan> all(matches.begin(), matches.end());
  for (uint32_t shortest = kShortestMatch;; shortest *= 2) {
    std::vector<ReferenceRange> ranges = rangesOf(all, shortest, sourceSize, targetSize);
    if (ranges.size() <= kMaxReferenceRanges) return ranges;
  }
}

// The blocks are corrected on their own, as the applier's view corrects
// them, so they can be done side by side.
builder::Bytes correctedSource(std::span<const uint8_t> source, std::span<const ReferenceRange> map,
                               uint32_t& changed, unsigned threads) {
  builder::Bytes corrected(source.begin(), source.end());
  changed = 0;
  const ImageLayout layout = layoutOf(source);
  if (layout.kind == 0) return corrected;
  const ReferenceMap view{map.data(), static_cast<uint32_t>(map.size())};
  const size_t blocks = (source.size() + kReferenceBlockSize - 1) / kReferenceBlockSize;
  constexpr size_t kBlocksPerItem = 256;
  std::vector<uint32_t> counts((blocks + kBlocksPerItem - 1) / kBlocksPerItem);
  forEachParallel(counts.size(), threads, [&](size_t item) {
    const size_t last = std::min(blocks, (item + 1) * kBlocksPerItem);
    for (size_t block = item * kBlocksPerItem; block < last; ++block) {
      const size_t start = block * kReferenceBlockSize;
      const size_t count = std::min<size_t>(kReferenceBlockSize, source.size() - start);
      counts[item] += correctBlock(layout, view, static_cast<uint32_t>(start), corrected.data() + start,
                                   static_cast<uint32_t>(count));
    }
  });
  for (uint32_t count : counts) changed += count;
  return corrected;
}

size_t estimatedStepBytes(const builder::EncodedDelta& delta, unsigned threads) {
  std::vector<std::span<const uint8_t>> pieces;
  appendStreams(delta, pieces);
  std::vector<size_t> sizes(pieces.size());
  forEachParallel(pieces.size(), threads, [&](size_t k) { sizes[k] = estimateDeflatedSize(pieces[k]); });
  size_t sum = 0;
  for (size_t size : sizes) sum += size;
  return sum;
}

// The prediction is encoded with the same options as the plain delta, so
// the two differ only in the source they were made against.
std::optional<TransformedStep> transformedStep(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                               const builder::EncodedDelta& plain, const EncoderOptions& options) {
  const uint8_t kind = executableKindOf(source);
  if (kind == 0 || plain.matches.empty() || source.size() > UINT32_MAX || target.size() > UINT32_MAX) {
    return std::nullopt;
  }
  const auto sourceSize = static_cast<uint32_t>(source.size());
  const auto targetSize = static_cast<uint32_t>(target.size());
  builder::CandidateTransform transform;
  transform.kind = kind;
  transform.sourceSize = sourceSize;
  transform.targetSize = targetSize;
  transform.ranges = mapFromMatches(plain.matches, sourceSize, targetSize);
  if (transform.ranges.empty()) return std::nullopt;
  const unsigned threads = options.threads == 0 ? usableCores() : options.threads;
  const builder::Bytes predicted = correctedSource(source, transform.ranges, transform.changedReferences, threads);
  if (transform.changedReferences == 0) return std::nullopt;
  builder::EncodedDelta delta = encodeDelta(predicted, target, options);
  if (estimatedStepBytes(delta, threads) + mapBytes(transform) >= estimatedStepBytes(plain, threads)) {
    return std::nullopt;
  }
  // The applier checks the real old file before it corrects it.
  delta.sourceCrc = builder::rawCrc(source);
  delta.sourceSize = sourceSize;
  return TransformedStep{std::move(delta), std::move(transform)};
}

}  // namespace ql::qlbuild
