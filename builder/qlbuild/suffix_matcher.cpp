#include "qlbuild/suffix_matcher.h"

#include <divsufsort.h>

#include <algorithm>
#include <stdexcept>

namespace ql::qlbuild {

namespace {

// Length of the common prefix of two byte ranges.
uint32_t commonPrefix(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  const size_t limit = std::min(aLength, bLength);
  size_t n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  return static_cast<uint32_t>(n);
}

// Whether a suffix of the source sorts before the target, a proper prefix
// counting as smaller, exactly as the suffix array orders suffixes; cutting
// both to the same length instead would send the search the wrong way in
// long runs of one byte.
bool suffixBelow(std::span<const uint8_t> source, int32_t start, std::span<const uint8_t> target) {
  return std::lexicographical_compare(source.begin() + start, source.end(), target.begin(), target.end());
}

// Walks the state of the alignment scan: where the current alignment
// started, and how source and target are offset within it.
struct ScanState {
  size_t lastTarget = 0;   // target start of the pending alignment
  size_t lastSource = 0;   // its source start
  int64_t lastOffset = 0;  // source position minus target position
};

// Agreement of the pending alignment at target position t.
bool agreesAt(std::span<const uint8_t> source, std::span<const uint8_t> target, int64_t offset, size_t t) {
  const int64_t s = static_cast<int64_t>(t) + offset;
  return s >= 0 && s < static_cast<int64_t>(source.size()) && source[static_cast<size_t>(s)] == target[t];
}

// How far the pending alignment reaches forwards from its start: the length
// with the best balance of agreeing over disagreeing bytes, so that it ends
// where the bytes stop mostly agreeing.
size_t extendForwards(std::span<const uint8_t> source, std::span<const uint8_t> target, const ScanState& state,
                      size_t scanEnd) {
  int64_t score = 0, bestScore = 0;
  size_t best = 0;
  for (size_t i = 0; state.lastTarget + i < scanEnd && state.lastSource + i < source.size();) {
    if (source[state.lastSource + i] == target[state.lastTarget + i]) ++score;
    ++i;
    if (score * 2 - static_cast<int64_t>(i) > bestScore * 2 - static_cast<int64_t>(best)) {
      bestScore = score;
      best = i;
    }
  }
  return best;
}

// The same backwards from a new exact match at (scan, position).
size_t extendBackwards(std::span<const uint8_t> source, std::span<const uint8_t> target, size_t lastTarget,
                       size_t scan, size_t position) {
  int64_t score = 0, bestScore = 0;
  size_t best = 0;
  for (size_t i = 1; scan >= lastTarget + i && position >= i; ++i) {
    if (source[position - i] == target[scan - i]) ++score;
    if (score * 2 - static_cast<int64_t>(i) > bestScore * 2 - static_cast<int64_t>(best)) {
      bestScore = score;
      best = i;
    }
  }
  return best;
}

// When the forward reach of the old alignment and the backward reach of the
// new one overlap, the overlap goes to whichever side agrees better there.
void splitOverlap(std::span<const uint8_t> source, std::span<const uint8_t> target, const ScanState& state,
                  size_t scan, size_t position, size_t& forwards, size_t& backwards) {
  const size_t overlap = (state.lastTarget + forwards) - (scan - backwards);
  int64_t score = 0, bestScore = 0;
  size_t keep = 0;
  for (size_t i = 0; i < overlap; ++i) {
    const size_t t = state.lastTarget + forwards - overlap + i;
    if (target[t] == source[state.lastSource + forwards - overlap + i]) ++score;
    if (target[scan - backwards + i] == source[position - backwards + i]) --score;
    if (score > bestScore) {
      bestScore = score;
      keep = i + 1;
    }
  }
  forwards += keep - overlap;
  backwards -= keep;
}

}  // namespace

// divsufsort sorts all suffixes in O(n log n) with 4 bytes per source byte.
SuffixIndex::SuffixIndex(std::span<const uint8_t> source) : source_(source), suffixes_(source.size()) {
  if (source.size() > static_cast<size_t>(INT32_MAX)) throw std::invalid_argument("source beyond 2 GiB");
  if (!source.empty() &&
      divsufsort(source.data(), suffixes_.data(), static_cast<saidx_t>(source.size())) != 0) {
    throw std::runtime_error("suffix sorting failed");
  }
}

// Binary search narrows the sorted suffixes to two neighbours of the target;
// the longer common prefix of the two is the longest match anywhere.
uint32_t SuffixIndex::longestMatch(std::span<const uint8_t> target, uint32_t& position) const {
  position = 0;
  if (suffixes_.empty() || target.empty()) return 0;
  size_t low = 0, high = suffixes_.size() - 1;
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    if (suffixBelow(source_, suffixes_[middle], target)) {
      low = middle;
    } else {
      high = middle;
    }
  }
  const auto prefixAt = [&](size_t k) {
    const size_t start = static_cast<size_t>(suffixes_[k]);
    return commonPrefix(source_.data() + start, source_.size() - start, target.data(), target.size());
  };
  const uint32_t lowLength = prefixAt(low);
  const uint32_t highLength = prefixAt(high);
  if (highLength > lowLength) {
    position = static_cast<uint32_t>(suffixes_[high]);
    return highLength;
  }
  position = static_cast<uint32_t>(suffixes_[low]);
  return lowLength;
}

// The scan moves through the target. At each position it asks the index for
// the longest exact match and counts how many of those bytes the pending
// alignment already explains; only a match that explains clearly more starts
// a new alignment. The pending one is then closed: widened forwards, the new
// one widened backwards, and the bytes between them left unaligned.
std::vector<Alignment> findAlignments(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                      const MatchOptions& options) {
  std::vector<Alignment> alignments;
  if (source.empty() || target.empty()) return alignments;
  const SuffixIndex index(source);
  ScanState state;
  size_t scan = 0;
  uint32_t length = 0, position = 0;
  while (scan < target.size()) {
    int64_t oldScore = 0;
    scan += length;
    size_t counted = scan;
    for (; scan < target.size(); ++scan) {
      length = index.longestMatch(target.subspan(scan), position);
      for (; counted < scan + length; ++counted) {
        if (agreesAt(source, target, state.lastOffset, counted)) ++oldScore;
      }
      if ((length == oldScore && length != 0) || length > oldScore + options.switchMargin) break;
      if (agreesAt(source, target, state.lastOffset, scan)) --oldScore;
    }
    if (length == oldScore && scan != target.size()) continue;

    size_t forwards = extendForwards(source, target, state, scan);
    size_t backwards = scan < target.size() ? extendBackwards(source, target, state.lastTarget, scan, position) : 0;
    if (state.lastTarget + forwards > scan - backwards) {
      splitOverlap(source, target, state, scan, position, forwards, backwards);
    }
    if (forwards > 0) {
      alignments.push_back({static_cast<uint32_t>(state.lastTarget), static_cast<uint32_t>(state.lastSource),
                            static_cast<uint32_t>(forwards)});
    }
    state.lastTarget = scan - backwards;
    state.lastSource = position - backwards;
    state.lastOffset = static_cast<int64_t>(position) - static_cast<int64_t>(scan);
  }
  return alignments;
}

}  // namespace ql::qlbuild
