#include "qlbuild/code_transform.h"

#include <malloc.h>

#include <algorithm>

#include "engine/reference_scanner.h"
#include "format/crc.h"
#include "format/lzma_writer.h"
#include "qlbuild/code_filter_choice.h"
#include "qlbuild/executor.h"
#include "qlbuild/strong_deflate.h"

namespace ql::qlbuild {

namespace {

// Matches shorter than this are left out of the map at first: a short
// string found far away would give its whole neighbourhood a wrong shift.
constexpr uint32_t kShortestMatch = 64;

// The first matching leaves its freed memo and plans in the heaps of the
// threads that made them (blocks under the mmap threshold), and the
// encoding against the reference prediction would come on top of them; for
// a target of a megabyte or more they go back to the system first.
constexpr size_t kTrimBeforeTransformFrom = 1u << 20;

// Streams are estimated in pieces of this size, side by side.
constexpr size_t kEstimatePiece = 4u << 20;

// A transform that the deflate estimates find smaller by less than this
// share is weighed again with LZMA, the payload's codec: near a tie the
// two codecs can rank the deltas differently (a DLL's delta came out 2 %
// smaller deflated and 0.5 % larger in LZMA).
constexpr double kClearWin = 0.05;

// LZMA weighs streams in pieces of this size, side by side: both deltas
// lose alike from the cut, and the weighing takes a fraction of the time.
constexpr size_t kLzmaPiece = 1u << 20;
// Deltas of larger targets are weighed by deflate alone: on chromium's
// 297 MB program the LZMA weighing took longer than encoding the delta.
constexpr size_t kLzmaWeighingUpTo = 32u << 20;

// The prediction of a target up to this size is matched afresh; a larger
// one is planned along the plain delta's alignments, which still hold, in
// a fraction of the time. Matching afresh finds much more (libcrypto's
// delta 31 % smaller, libmergedlo.so's 29 %) and on a library of 69 MB
// costs no build time, since the smaller patch packs faster; on
// chromium's 297 MB program it made the build 3.5 times as long.
constexpr size_t kMatchAfreshUpTo = 128u << 20;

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

// A match in image offsets: where its stretch lies in the old image and
// how far it moved in the new one.
struct MovedSpan {
  uint64_t start = 0;
  uint32_t length = 0;
  int64_t shift = 0;
};

// The first file offset behind `offset` where a section starts.
uint64_t nextSectionStart(const ImageLayout& layout, uint64_t offset) {
  uint64_t next = UINT64_MAX;
  for (uint32_t i = 0; i < layout.sectionCount; ++i) {
    const ImageSection& section = layout.sections[i];
    if (section.fileSize != 0 && section.offset > offset && section.offset < next) next = section.offset;
  }
  return next;
}

// The matches in image offsets, each cut where a section of either file
// ends, since sections move in memory each on its own; what lies outside
// every section (headers, padding) has no address and is left out.
std::vector<MovedSpan> movedSpans(std::span<const builder::MatchedSpan> matches, const ImageLayout& from,
                                  const ImageLayout& to) {
  std::vector<MovedSpan> spans;
  for (const builder::MatchedSpan& match : matches) {
    for (uint64_t done = 0; done < match.length;) {
      const uint64_t source = match.sourceStart + done;
      const uint64_t target = match.targetStart + done;
      const ImageSection* old = sectionAtOffset(from, static_cast<uint32_t>(source));
      const ImageSection* fresh = sectionAtOffset(to, static_cast<uint32_t>(target));
      if (old == nullptr || fresh == nullptr) {
        const uint64_t skip = std::min(nextSectionStart(from, source) - source, nextSectionStart(to, target) - target);
        done += std::max<uint64_t>(skip, 1);
        continue;
      }
      const uint64_t length = std::min({uint64_t{match.length} - done, old->offset + uint64_t{old->fileSize} - source,
                                        fresh->offset + uint64_t{fresh->fileSize} - target});
      const uint64_t oldAddress = old->address + (source - old->offset) - from.imageBase;
      const uint64_t newAddress = fresh->address + (target - fresh->offset) - to.imageBase;
      const int64_t shift = static_cast<int64_t>(newAddress - oldAddress);
      if (oldAddress + length <= UINT32_MAX && shift >= INT32_MIN && shift <= INT32_MAX) {
        spans.push_back({oldAddress, static_cast<uint32_t>(length), shift});
      }
      done += length;
    }
  }
  std::sort(spans.begin(), spans.end(), [](const MovedSpan& a, const MovedSpan& b) {
    return a.start != b.start ? a.start < b.start : a.length > b.length;
  });
  return spans;
}

// The spans of at least `shortest` bytes as ranges, ascending, each
// clipped to start behind the one before, and joined with a neighbour of
// the same shift.
std::vector<ReferenceRange> rangesOf(const std::vector<MovedSpan>& spans, uint32_t shortest) {
  std::vector<ReferenceRange> ranges;
  uint64_t end = 0;
  for (const MovedSpan& span : spans) {
    if (span.length < shortest) continue;
    const uint64_t from = std::max<uint64_t>(span.start, end);
    const uint64_t to = span.start + span.length;
    if (from >= to) continue;
    if (!ranges.empty() && ranges.back().shift == span.shift) {
      ranges.back().length = static_cast<uint32_t>(to - ranges.back().start);
    } else {
      ranges.push_back({static_cast<uint32_t>(from), static_cast<uint32_t>(to - from),
                        static_cast<int32_t>(span.shift)});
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

// The prediction must take away at least this share of the bytes that
// differ along the plain delta's alignments before the step is encoded
// again: where it takes away less, the second encoding has not paid on
// any file measured (a DLL of heavily changed code: 8 %, no gain), where
// it pays it takes away far more (libc.so.6 70 %, another DLL 45 %).
constexpr double kLeastDifferencesTaken = 0.2;

// Bytes that differ between `source` and the target along the matches.
size_t differencesAlong(std::span<const builder::MatchedSpan> matches, std::span<const uint8_t> source,
                        std::span<const uint8_t> target) {
  size_t count = 0;
  for (const builder::MatchedSpan& match : matches) {
    if (uint64_t{match.sourceStart} + match.length > source.size() ||
        uint64_t{match.targetStart} + match.length > target.size()) {
      continue;
    }
    for (uint32_t k = 0; k < match.length; ++k) {
      count += source[match.sourceStart + k] != target[match.targetStart + k];
    }
  }
  return count;
}

// What the extension block spends on a map: it is stored as it is.
size_t mapBytes(const builder::CandidateTransform& transform) {
  return kTransformEntryHeaderSize + transform.ranges.size() * kTransformRangeSize;
}

}  // namespace

uint8_t executableKindOf(std::span<const uint8_t> file) { return layoutOf(file).kind; }

std::vector<ReferenceRange> mapFromMatches(std::span<const builder::MatchedSpan> matches,
                                           std::span<const uint8_t> source, std::span<const uint8_t> target) {
  const ImageLayout from = layoutOf(source);
  const ImageLayout to = layoutOf(target);
  if (from.kind == 0 || to.kind != from.kind) return {};
  const std::vector<MovedSpan> spans = movedSpans(matches, from, to);
  for (uint32_t shortest = kShortestMatch;; shortest *= 2) {
    std::vector<ReferenceRange> ranges = rangesOf(spans, shortest);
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

size_t estimatedStepBytes(const builder::EncodedDelta& delta, unsigned threads);

namespace {

// The streams packed with LZMA as the payload is, in pieces side by side.
size_t lzmaStepBytes(const builder::EncodedDelta& delta, unsigned threads) {
  builder::Bytes all;
  for (int j = 0; j < kStreamCount; ++j) {
    const builder::Bytes& stream = delta.streams.stream(j);
    all.insert(all.end(), stream.begin(), stream.end());
  }
  const size_t pieces = (all.size() + kLzmaPiece - 1) / kLzmaPiece;
  std::vector<size_t> sizes(pieces);
  builder::LzmaSettings settings;
  settings.preset = 6;
  forEachParallel(pieces, threads, [&](size_t k) {
    const std::span<const uint8_t> piece =
        std::span<const uint8_t>(all).subspan(k * kLzmaPiece, std::min(kLzmaPiece, all.size() - k * kLzmaPiece));
    sizes[k] = builder::lzmaRawSize(piece, settings);
  });
  size_t sum = 0;
  for (size_t size : sizes) sum += size;
  return sum;
}

// Whether the transformed delta, with its map, beats the plain one.
bool transformPays(const builder::EncodedDelta& plain, const builder::EncodedDelta& transformed, size_t mapCost,
                   size_t targetSize, unsigned threads) {
  const size_t before = estimatedStepBytes(plain, threads);
  const size_t after = estimatedStepBytes(transformed, threads) + mapCost;
  if (after >= before) return false;
  if (static_cast<double>(after) < static_cast<double>(before) * (1 - kClearWin)) return true;
  if (targetSize > kLzmaWeighingUpTo) return true;
  return lzmaStepBytes(transformed, threads) + mapCost < lzmaStepBytes(plain, threads);
}

}  // namespace

size_t estimatedStepBytes(const builder::EncodedDelta& delta, unsigned threads) {
  std::vector<std::span<const uint8_t>> pieces;
  appendStreams(delta, pieces);
  std::vector<size_t> sizes(pieces.size());
  forEachParallel(pieces.size(), threads, [&](size_t k) { sizes[k] = estimateDeflatedSize(pieces[k]); });
  size_t sum = 0;
  for (size_t size : sizes) sum += size;
  return sum;
}

namespace {

// A transform that the estimates find smaller than a single plan of the
// plain delta by at least this share is kept without planning the plain
// delta's other choices: those differ from one another by a few percent,
// far less than what a transform that pays takes away.
constexpr double kClearlySmaller = 0.25;

// The source as the map predicts the new version, and the transform that
// makes it.
struct Prediction {
  builder::CandidateTransform transform;
  builder::Bytes source;
};

// The prediction of `target` from `source`, with the map that
// `alignments` imply; none when the files are no executables of one kind
// or the prediction takes away too few of the differences along the
// alignments to be worth another encoding.
std::optional<Prediction> predictionFrom(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                         const std::vector<builder::MatchedSpan>& alignments, unsigned threads) {
  const uint8_t kind = executableKindOf(source);
  if (kind == 0 || alignments.empty() || source.size() > UINT32_MAX || target.size() > UINT32_MAX) {
    return std::nullopt;
  }
  Prediction prediction;
  builder::CandidateTransform& transform = prediction.transform;
  transform.kind = kind;
  transform.sourceSize = static_cast<uint32_t>(source.size());
  transform.targetSize = static_cast<uint32_t>(target.size());
  transform.newImageSpan = static_cast<uint32_t>(std::min<uint64_t>(imageSpan(layoutOf(target)), UINT32_MAX));
  transform.ranges = mapFromMatches(alignments, source, target);
  if (transform.ranges.empty()) return std::nullopt;
  prediction.source = correctedSource(source, transform.ranges, transform.changedReferences, threads);
  if (transform.changedReferences == 0) return std::nullopt;
  const double before = static_cast<double>(differencesAlong(alignments, source, target));
  const double after = static_cast<double>(differencesAlong(alignments, prediction.source, target));
  if (after > before * (1 - kLeastDifferencesTaken)) return std::nullopt;
  return prediction;
}

// What one plan of the plain delta along `alignments` is expected to cost:
// the first set's longest minCopy choice, without the further plans.
size_t onePlanBytes(std::span<const uint8_t> source, std::span<const uint8_t> target,
                    const std::vector<builder::MatchedSpan>& alignments, const EncoderOptions& options,
                    unsigned threads) {
  EncoderOptions once = options;
  if (!once.minCopyChoices.empty()) once.minCopyChoices = {once.minCopyChoices.back()};
  once.shorterMinCopies.clear();
  once.tryLongestTails = false;
  once.tryWeakAlignmentsKept = false;
  return estimatedStepBytes(encodeAlong(source, target, {alignments}, once), threads);
}

// The transformed delta as the step carries it: the applier checks the
// real old file before it corrects it.
EncodedStep transformedStep(uint32_t sourceCrc, size_t sourceSize, builder::EncodedDelta delta,
                            builder::CandidateTransform transform) {
  delta.sourceCrc = sourceCrc;
  delta.sourceSize = static_cast<uint32_t>(sourceSize);
  return EncodedStep{std::move(delta), std::move(transform)};
}

EncodedStep transformedStep(std::span<const uint8_t> source, builder::EncodedDelta delta,
                            builder::CandidateTransform transform) {
  return transformedStep(builder::rawCrc(source), source.size(), std::move(delta), std::move(transform));
}

// A target too large to be matched afresh: the plain delta first, whose
// best alignments the prediction is planned along.
EncodedStep largeStep(std::span<const uint8_t> source, std::span<const uint8_t> target,
                      const std::vector<std::vector<Alignment>>& alignmentSets, const EncoderOptions& options,
                      unsigned threads) {
  builder::EncodedDelta plain = encodeAlong(source, target, alignmentSets, options);
  std::optional<Prediction> prediction = predictionFrom(source, target, plain.matches, threads);
  if (!prediction) return EncodedStep{std::move(plain), std::nullopt};
  EncoderOptions again = options;
  again.alignments = &plain.matches;
  builder::EncodedDelta delta = encodeDelta(prediction->source, target, again);
  if (!transformPays(plain, delta, mapBytes(prediction->transform), target.size(), threads)) {
    return EncodedStep{std::move(plain), std::nullopt};
  }
  return transformedStep(source, std::move(delta), std::move(prediction->transform));
}

// The map comes from the alignments of the first switch margin: when they
// make a prediction worth encoding, the plain delta's other margins are
// not scanned and none of its plans made, unless the transform turns out
// a close call, which is weighed against the plain delta's best. The
// prediction is encoded with the same options as the plain delta, so the
// two differ only in the source they were made against.
EncodedStep stepWithoutFilter(std::span<const uint8_t> source, std::span<const uint8_t> target,
                              const EncoderOptions& options, bool transforms, const SourceSetAside* aside) {
  const uint8_t kind = executableKindOf(source);
  if (!transforms || kind == 0 || executableKindOf(target) != kind) {
    return EncodedStep{encodeDelta(source, target, options), std::nullopt};
  }
  const unsigned threads = options.threads == 0 ? usableCores() : options.threads;
  if (target.size() > kMatchAfreshUpTo) {
    return largeStep(source, target, alignmentChoices(source, target, options), options, threads);
  }
  std::optional<Prediction> prediction;
  std::vector<std::vector<Alignment>> alignmentSets =
      alignmentChoices(source, target, options, [&](const std::vector<Alignment>& first) {
        prediction = predictionFrom(source, target, first, threads);
        return !prediction;
      });
  if (!prediction) return EncodedStep{encodeAlong(source, target, alignmentSets, options), std::nullopt};
  const size_t mapCost = mapBytes(prediction->transform);
  const bool trim = target.size() >= kTrimBeforeTransformFrom;
  if (trim) malloc_trim(0);
  // The one plain plan is made while the prediction's suffix sort, which
  // runs on one thread, holds the encoding up; its memory goes back, and
  // the source may be set aside, before the scans that follow the sort
  // take theirs.
  size_t onePlan = 0;
  uint32_t sourceCrc = 0;
  const size_t sourceSize = source.size();
  builder::EncodedDelta delta;
  forEachParallel(2, 2, [&](size_t k) {
    if (k == 0) {
      delta = encodeDelta(prediction->source, target, options);
      return;
    }
    onePlan = onePlanBytes(source, target, alignmentSets.front(), options, threads);
    sourceCrc = builder::rawCrc(source);
    if (aside != nullptr) aside->release();
    if (trim) malloc_trim(0);
  });
  builder::Bytes().swap(prediction->source);
  const size_t after = estimatedStepBytes(delta, threads) + mapCost;
  if (static_cast<double>(after) <= static_cast<double>(onePlan) * (1 - kClearlySmaller)) {
    return transformedStep(sourceCrc, sourceSize, std::move(delta), std::move(prediction->transform));
  }
  if (aside != nullptr) source = aside->takeBack();
  alignmentSets = alignmentChoices(source, target, options);
  builder::EncodedDelta plain = encodeAlong(source, target, alignmentSets, options);
  if (!transformPays(plain, delta, mapCost, target.size(), threads)) return EncodedStep{std::move(plain), std::nullopt};
  return transformedStep(source, std::move(delta), std::move(prediction->transform));
}

}  // namespace

// The filter of the new code is weighed on the delta that the transform,
// or its absence, has settled on: it changes only literal inserts, which
// neither choice looks at.
EncodedStep encodedStep(std::span<const uint8_t> source, std::span<const uint8_t> target,
                        const EncoderOptions& options, bool transforms, bool codeFilter,
                        const SourceSetAside* aside) {
  const uint8_t kind = executableKindOf(source);
  EncodedStep step = stepWithoutFilter(source, target, options, transforms, aside);
  if (transforms && codeFilter && kind != 0 && executableKindOf(target) == kind && target.size() <= UINT32_MAX) {
    chooseCodeFilter(step.delta, static_cast<uint32_t>(target.size()), kind, step.transform,
                     options.threads == 0 ? usableCores() : options.threads);
  }
  return step;
}

}  // namespace ql::qlbuild
