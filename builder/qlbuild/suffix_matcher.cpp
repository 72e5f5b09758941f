#include "qlbuild/suffix_matcher.h"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ql::qlbuild {

// Eight bytes at a time: the first differing byte of two little-endian words
// is where their exclusive or has its lowest set bit.
uint32_t commonPrefix(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
  const size_t limit = std::min(aLength, bLength);
  size_t n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (x != y) return static_cast<uint32_t>(n + static_cast<size_t>(__builtin_ctzll(x ^ y) / 8));
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return static_cast<uint32_t>(n);
}

namespace {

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

// Runs of agreement at least this long are not searched for better matches.
constexpr size_t kSkipRun = 8;

// Searches whose longest match is shorter than kStrideBelow move on by
// kStride positions.
constexpr size_t kStride = 4;
constexpr size_t kStrideBelow = 8;

// How many bytes from target position t on agree under the pending
// alignment's offset, counting up to `limit`.
size_t agreeingRun(std::span<const uint8_t> source, std::span<const uint8_t> target, int64_t offset, size_t t,
                   size_t limit) {
  const int64_t s = static_cast<int64_t>(t) + offset;
  if (s < 0 || s >= static_cast<int64_t>(source.size())) return 0;
  const size_t available = std::min({source.size() - static_cast<size_t>(s), target.size() - t, limit});
  return commonPrefix(source.data() + s, available, target.data() + t, available);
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

// Sources below this size search the whole array: the bucket table's 512 KiB
// cost more to clear than its steps save there, and a many-file package
// sorts a small source for each of its files on every core at once.
constexpr size_t kBucketsFrom = 64u << 10;

// Matches of at least kPickFrom bytes choose among up to kPickAmong equal
// ones on either side of the one found, by how the next kPickWindow bytes
// agree (SuffixIndex::pickAmongEqual).
constexpr size_t kPickFrom = 8;
constexpr size_t kPickAmong = 8;
constexpr size_t kPickWindow = 64;

// divsufsort sorts all suffixes in O(n log n) with 4 bytes per source byte.
SuffixIndex::SuffixIndex(std::span<const uint8_t> source) : source_(source), suffixes_(source.size()) {
  if (source.size() > static_cast<size_t>(INT32_MAX)) throw std::invalid_argument("source beyond 2 GiB");
  if (!source.empty() &&
      divsufsort(source.data(), suffixes_.data(), static_cast<saidx_t>(source.size())) != 0) {
    throw std::runtime_error("suffix sorting failed");
  }
  buildBuckets();
}

// The suffixes are sorted, so those sharing their first two bytes lie side
// by side; the one-byte suffix (the source's last byte) sorts first among
// those starting with its byte and belongs to no two-byte bucket.
void SuffixIndex::buildBuckets() {
  if (source_.size() < std::max<size_t>(kBucketsFrom, 2)) return;
  buckets_.assign(65537, 0);
  std::vector<uint32_t> counts(65536, 0);
  for (size_t i = 0; i + 1 < source_.size(); ++i) ++counts[(source_[i] << 8) | source_[i + 1]];
  const uint8_t last = source_.back();
  uint32_t at = 0;
  for (uint32_t p = 0; p < 65536; ++p) {
    if ((p & 0xFF) == 0 && (p >> 8) == last) ++at;  // the one-byte suffix sorts before its byte's pairs
    buckets_[p] = at;
    at += counts[p];
  }
  buckets_[65536] = at;
}

// Binary search narrows the sorted suffixes to two neighbours of the target;
// the longer common prefix of the two is the longest match anywhere. Every
// suffix between the two bounds shares at least the shorter of their common
// prefixes with the target, so each comparison starts there instead of at
// the first byte: in a file that mostly equals its old version the prefixes
// run long, and comparing them again at every step of every search would
// take a quarter of an encoder run.
uint32_t SuffixIndex::longestMatch(std::span<const uint8_t> target, uint32_t& position, bool pick) const {
  position = 0;
  if (suffixes_.empty() || target.empty()) return 0;
  const size_t sourceSize = source_.size();
  const auto prefixFrom = [&](size_t k, size_t from) {
    const size_t start = static_cast<size_t>(suffixes_[k]);
    const size_t limit = std::min(sourceSize - start, target.size());
    return from + commonPrefix(source_.data() + start + from, limit - from, target.data() + from, target.size() - from);
  };
  // As the suffix array orders them: a proper prefix of the target sorts
  // below it, a suffix that starts with the whole target does not.
  const auto below = [&](size_t k, size_t common) {
    if (common == target.size()) return false;
    const size_t start = static_cast<size_t>(suffixes_[k]);
    if (start + common == sourceSize) return true;
    return source_[start + common] < target[common];
  };
  size_t low = 0, high = suffixes_.size() - 1;
  // Every suffix below the target's two-byte bucket sorts below the target
  // and every one past it does not, so the search may start from the
  // bucket's neighbours: it ends on the same pair of suffixes as a search
  // over the whole array, about sixteen steps (cache misses) sooner.
  if (!buckets_.empty() && target.size() >= 2) {
    const uint32_t pair = (uint32_t{target[0]} << 8) | target[1];
    const uint32_t begin = buckets_[pair], end = pair == 65535 ? buckets_[65536] : buckets_[pair + 1];
    if (begin < end) {
      if (begin > 0) low = begin - 1;
      if (end < suffixes_.size()) high = end;
    }
  }
  size_t lowLength = prefixFrom(low, 0), highLength = prefixFrom(high, 0);
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    // Either half may come next: the suffixes at both of their middles,
    // asked for one step earlier, now tell where their source bytes lie,
    // and the four middles of the step after are asked for, so that those
    // cache misses overlap this step's comparison.
    const size_t left = low + (middle - low) / 2, right = middle + (high - middle) / 2;
    const size_t skip = std::min(lowLength, highLength);
    __builtin_prefetch(source_.data() + std::min(static_cast<size_t>(suffixes_[left]) + skip, sourceSize - 1));
    __builtin_prefetch(source_.data() + std::min(static_cast<size_t>(suffixes_[right]) + skip, sourceSize - 1));
    __builtin_prefetch(&suffixes_[low + (left - low) / 2]);
    __builtin_prefetch(&suffixes_[left + (middle - left) / 2]);
    __builtin_prefetch(&suffixes_[middle + (right - middle) / 2]);
    __builtin_prefetch(&suffixes_[right + (high - right) / 2]);
    const size_t common = prefixFrom(middle, skip);
    if (below(middle, common)) {
      low = middle;
      lowLength = common;
    } else {
      high = middle;
      highLength = common;
    }
  }
  const size_t bestIndex = highLength > lowLength ? high : low;
  const size_t bestLength = std::max(highLength, lowLength);
  position = static_cast<uint32_t>(suffixes_[bestIndex]);
  if (pick && bestLength >= kPickFrom && bestLength < target.size()) {
    position = static_cast<uint32_t>(pickAmongEqual(target, bestIndex, bestLength));
  }
  return static_cast<uint32_t>(bestLength);
}

// How far past a match of `length` bytes at source position `start` the
// bytes go on mostly agreeing: the best lead of agreeing over differing
// bytes within the next kPickWindow.
size_t SuffixIndex::leadAfter(std::span<const uint8_t> target, size_t start, size_t length) const {
  const size_t end = std::min({target.size(), length + kPickWindow, source_.size() - start});
  int64_t lead = 0, best = 0;
  for (size_t i = length; i < end; ++i) {
    lead += source_[start + i] == target[i] ? 1 : -1;
    best = std::max(best, lead);
  }
  return static_cast<size_t>(best);
}

// A short match of code or a table entry often occurs at many places of
// the source, and the suffixes that share it lie side by side in the
// array. Which of them the search lands on is chance, yet only the one
// that goes on agreeing past the match lets the alignment widen over the
// changed bytes behind it; elsewhere the alignment stops at once and its
// bytes go in as literals. So the nearest kPickAmong on either side that
// share the whole match are weighed by their lead after it, the first
// found winning ties.
size_t SuffixIndex::pickAmongEqual(std::span<const uint8_t> target, size_t found, size_t length) const {
  size_t position = static_cast<size_t>(suffixes_[found]);
  size_t bestLead = leadAfter(target, position, length);
  const auto weigh = [&](size_t k) {
    const size_t start = static_cast<size_t>(suffixes_[k]);
    if (commonPrefix(source_.data() + start, std::min(source_.size() - start, length), target.data(), length) <
        length) {
      return false;
    }
    const size_t lead = leadAfter(target, start, length);
    if (lead > bestLead) {
      bestLead = lead;
      position = start;
    }
    return true;
  };
  for (size_t k = found, n = 0; k > 0 && n < kPickAmong && weigh(--k); ++n) {
  }
  for (size_t k = found + 1, n = 0; k < suffixes_.size() && n < kPickAmong && weigh(k); ++k, ++n) {
  }
  return position;
}

SourceMatcher::SourceMatcher(std::span<const uint8_t> source, std::vector<Alignment> blockMatches)
    : source_(source), blocks_(std::move(blockMatches)) {
  if (!blocks_.empty()) keepUnmatchedRanges();
  index_.emplace(compact_.empty() ? source_ : std::span<const uint8_t>(compact_));
}

// The first and last bytes of a block match's source stay in the index:
// the bytes that changed around an edit are mostly found near it, in a
// class file's shifted constants or a library's moved addresses.
constexpr size_t kKeptEdge = 512;

// The source ranges that no block match uses, copied back to back. When
// the block matches use none of the source, one kept byte stands in, so
// that the index is never mistaken for one of the whole source.
void SourceMatcher::keepUnmatchedRanges() {
  std::vector<std::pair<size_t, size_t>> used;
  for (const Alignment& block : blocks_) {
    if (block.length > 2 * kKeptEdge) {
      used.emplace_back(block.sourceStart + kKeptEdge, size_t{block.sourceStart} + block.length - kKeptEdge);
    }
  }
  std::sort(used.begin(), used.end());
  size_t at = 0;
  const auto keep = [&](size_t from, size_t to) {
    if (from >= to) return;
    pieces_.push_back({compact_.size(), from, to - from});
    compact_.insert(compact_.end(), source_.begin() + static_cast<ptrdiff_t>(from),
                    source_.begin() + static_cast<ptrdiff_t>(to));
  };
  for (const auto& [from, to] : used) {
    keep(at, from);
    at = std::max(at, to);
  }
  keep(at, source_.size());
  if (compact_.empty()) {
    pieces_.push_back({0, 0, 1});
    compact_.push_back(source_.empty() ? 0 : source_[0]);
  }
}

// A covered position answers from its block match, which already runs as
// far as the bytes agree; elsewhere the suffix array answers, and its
// position is mapped back from the kept ranges into the source.
uint32_t SourceMatcher::longestMatch(std::span<const uint8_t> target, size_t at, size_t limit, uint32_t& position,
                                     bool pick) const {
  position = 0;
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), at, [](size_t t, const Alignment& block) {
    return t < block.targetStart;
  });
  if (after != blocks_.begin()) {
    const Alignment& block = *(after - 1);
    const size_t blockEnd = size_t{block.targetStart} + block.length;
    if (at < blockEnd) {
      position = static_cast<uint32_t>(block.sourceStart + (at - block.targetStart));
      return static_cast<uint32_t>(std::min(blockEnd - at, limit));
    }
  }
  uint32_t found = 0;
  const uint32_t length = index_->longestMatch(target.subspan(at, limit), found, pick);
  if (compact_.empty() || length == 0) {
    position = found;
    return length;
  }
  const auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), size_t{found},
                                      [](size_t c, const Piece& p) { return c < p.compactStart; }) -
                     1;
  const size_t offset = found - piece->compactStart;
  position = static_cast<uint32_t>(piece->sourceStart + offset);
  return static_cast<uint32_t>(std::min<size_t>(length, piece->length - offset));
}

size_t SourceMatcher::likelySourceAt(size_t at) const {
  const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), at, [](size_t t, const Alignment& block) {
    return t < block.targetStart;
  });
  if (at == 0 || after == blocks_.begin()) return at < source_.size() ? at : 0;
  const Alignment& block = *(after - 1);
  const size_t s = block.sourceStart + (at - block.targetStart);
  return s < source_.size() ? s : 0;
}

// The scan moves through the target. At each position it asks the index for
// the longest exact match and counts how many of those bytes the pending
// alignment already explains; only a match that explains clearly more starts
// a new alignment. The pending one is then closed: widened forwards, the new
// one widened backwards, and the bytes between them left unaligned.
std::vector<Alignment> findAlignments(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                      const MatchOptions& options) {
  if (source.empty() || target.empty()) return {};
  const SourceMatcher matcher(source);
  return findAlignments(matcher, source, target, options, 0, target.size());
}

namespace {

// The scan of the part [begin, end) from `from` on. Positions inside the
// scan count from `begin`; the matcher and the alignments it returns use
// the whole target's. A scan that keeps its alignments tells the memo how
// far it has come; a helper (warmMemo) keeps none and stops at `to` or
// where such a scan has come.
template <bool kHelper>
std::vector<Alignment> scanPart(const SourceMatcher& matcher, std::span<const uint8_t> source,
                                std::span<const uint8_t> wholeTarget, const MatchOptions& options, size_t begin,
                                size_t end, size_t from, size_t to, MatchMemo* memo) {
  std::vector<Alignment> alignments;
  if (source.empty() || begin >= end) return alignments;
  if (!options.pickAmongEqual) memo = nullptr;  // the memo holds the picked answers
  const std::span<const uint8_t> target = wholeTarget.subspan(begin, end - begin);
  ScanState state;
  state.lastTarget = from - begin;
  state.lastSource = matcher.likelySourceAt(from);
  state.lastOffset = static_cast<int64_t>(state.lastSource) - static_cast<int64_t>(state.lastTarget);
  size_t scan = from - begin;
  uint32_t length = 0, position = 0;
  const auto overtaken = [&](size_t at) { return at >= to - begin || memo->reached() >= begin + at; };
  while (scan < target.size()) {
    if constexpr (kHelper) {
      if (overtaken(scan)) return alignments;
    } else if (memo != nullptr) {
      memo->reach(begin + scan);
    }
    int64_t oldScore = 0;
    scan += length;
    size_t counted = scan;
    for (; scan < target.size(); ++scan) {
      // Where the pending alignment goes on agreeing byte for byte, no
      // other match is looked for: a better one, if any, is found where the
      // agreement stops and reaches back here by its backward extension.
      // This skips most of the searches, each a few dozen cache misses,
      // in a file that mostly equals its old version.
      const size_t run = agreeingRun(source, target, state.lastOffset, scan, kSkipRun);
      if (run >= kSkipRun) {
        for (; counted < scan + run; ++counted) {
          if (agreesAt(source, target, state.lastOffset, counted)) ++oldScore;
        }
        oldScore -= static_cast<int64_t>(run);
        scan += run - 1;
        continue;
      }
      if constexpr (kHelper) {
        if (overtaken(scan)) return alignments;
      }
      const size_t limit = std::min(target.size() - scan, kLongestMatchAsked);
      length = memo != nullptr ? memo->longestMatch(matcher, wholeTarget, begin + scan, limit, position)
                               : matcher.longestMatch(wholeTarget, begin + scan, limit, position,
                                                      options.pickAmongEqual);
      for (; counted < scan + length; ++counted) {
        if (agreesAt(source, target, state.lastOffset, counted)) ++oldScore;
      }
      if ((length == oldScore && length != 0) || length > oldScore + options.switchMargin) break;
      if (agreesAt(source, target, state.lastOffset, scan)) --oldScore;
      // Where nothing of note matches, only every kStride-th position is
      // searched: a longer match that starts in between still shows from
      // the next searched position, and its backward extension reaches the
      // bytes it skipped.
      if (length < kStrideBelow) {
        const size_t stop = std::min(target.size() - 1, scan + kStride - 1);
        while (scan < stop) {
          ++scan;
          if (scan < counted) {
            if (agreesAt(source, target, state.lastOffset, scan)) --oldScore;
          } else {
            counted = scan + 1;
          }
        }
      }
    }
    if (length == oldScore && scan != target.size()) continue;

    size_t forwards = extendForwards(source, target, state, scan);
    size_t backwards = scan < target.size() ? extendBackwards(source, target, state.lastTarget, scan, position) : 0;
    if (state.lastTarget + forwards > scan - backwards) {
      splitOverlap(source, target, state, scan, position, forwards, backwards);
    }
    if (forwards > 0 && !kHelper) {
      alignments.push_back({static_cast<uint32_t>(begin + state.lastTarget), static_cast<uint32_t>(state.lastSource),
                            static_cast<uint32_t>(forwards)});
    }
    state.lastTarget = scan - backwards;
    state.lastSource = position - backwards;
    state.lastOffset = static_cast<int64_t>(position) - static_cast<int64_t>(scan);
  }
  return alignments;
}

}  // namespace

std::vector<Alignment> findAlignments(const SourceMatcher& matcher, std::span<const uint8_t> source,
                                      std::span<const uint8_t> wholeTarget, const MatchOptions& options,
                                      size_t begin, size_t end, MatchMemo* memo) {
  return scanPart<false>(matcher, source, wholeTarget, options, begin, end, begin, end, memo);
}

void warmMemo(const SourceMatcher& matcher, std::span<const uint8_t> source, std::span<const uint8_t> target,
              const MatchOptions& options, size_t begin, size_t end, size_t from, size_t to, MatchMemo& memo) {
  if (from < begin || from >= std::min(to, end)) return;
  scanPart<true>(matcher, source, target, options, begin, end, from, std::min(to, end), &memo);
}

// Zero bytes are an atomic 0, "not asked yet"; the entries are only ever
// read and written as atomics.
MatchMemo::MatchMemo(size_t begin, size_t length, size_t capacity) : begin_(begin), slotBits_(0) {
  static_assert(std::atomic<uint64_t>::is_always_lock_free && sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));
  length = std::max<size_t>(length, 1);
  while (slotBits_ < 63 && (size_t{1} << slotBits_) < std::min(length, capacity)) ++slotBits_;
  mask_ = (size_t{1} << slotBits_) - 1;
  if ((length - 1) >> slotBits_ > UINT16_MAX) throw std::invalid_argument("match memo too small for its part");
  entries_.reset(static_cast<std::atomic<uint64_t>*>(std::calloc(std::min(length, mask_ + 1), sizeof(uint64_t))));
  if (!entries_) throw std::bad_alloc();
}

uint32_t MatchMemo::longestMatch(const SourceMatcher& matcher, std::span<const uint8_t> target, size_t at,
                                 size_t limit, uint32_t& position) {
  const size_t index = at - begin_;
  const uint64_t tag = static_cast<uint64_t>(index >> slotBits_) << 48;
  std::atomic<uint64_t>& entry = entries_[index & mask_];
  // Read by adding zero, one locked write that changes nothing: a plain
  // first read of a fresh page maps the shared zero page, and the store
  // behind it would then fault again and flush that mapping from every
  // core that runs a scan.
  const uint64_t known = entry.fetch_add(0, std::memory_order_relaxed);
  const uint32_t knownLength = static_cast<uint32_t>(known >> 32) & 0xFFFFu;
  if (knownLength != 0 && (known & (uint64_t{0xFFFF} << 48)) == tag) {
    position = static_cast<uint32_t>(known);
    return knownLength - 1u;
  }
  const uint32_t found = matcher.longestMatch(target, at, limit, position);
  if (found < UINT16_MAX) entry.store(tag | (uint64_t{found + 1} << 32) | position, std::memory_order_relaxed);
  return found;
}

void MatchMemo::reach(size_t at) {
  for (size_t seen = reached_.load(std::memory_order_relaxed);
       at > seen && !reached_.compare_exchange_weak(seen, at, std::memory_order_relaxed);) {
  }
}

// Only a part's first alignment may continue the part before: scans of
// parts never reach outside their part.
std::vector<Alignment> joinParts(std::vector<std::vector<Alignment>>& parts) {
  std::vector<Alignment> all;
  for (std::vector<Alignment>& part : parts) {
    for (const Alignment& a : part) {
      if (!all.empty()) {
        Alignment& last = all.back();
        if (size_t{last.targetStart} + last.length == a.targetStart &&
            size_t{last.sourceStart} + last.length == a.sourceStart) {
          last.length += a.length;
          continue;
        }
      }
      all.push_back(a);
    }
    std::vector<Alignment>().swap(part);
  }
  return all;
}

}  // namespace ql::qlbuild
