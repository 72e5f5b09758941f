// Matching, the first stage of qlbuild's encoder: finds where the new version
// of a file lines up with the old one. Exact matches come from a suffix array
// of the old version; each is then widened forwards and backwards while the
// bytes still mostly agree, so a stretch with a few changed bytes stays one
// alignment instead of breaking into many short copies. What lies between
// alignments has no counterpart in the old version.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "format/matched_span.h"

namespace ql::qlbuild {

// Length of the common prefix of byte ranges [a, a + aLength) and
// [b, b + bLength); input files stay under 2 GiB, so it fits.
uint32_t commonPrefix(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);

using Alignment = builder::MatchedSpan;

struct MatchOptions {
  // An exact match must beat the current alignment by more than this many
  // bytes before a new alignment starts; smaller gains are not worth a jump.
  uint32_t switchMargin = 8;
  // Of several equal longest matches, take the one whose bytes go on
  // agreeing past it (SuffixIndex::longestMatch); a scan without it takes
  // the first the search meets, which on some libraries lines up their
  // moved addresses better. A memo (MatchMemo) holds the answers of scans
  // with it.
  bool pickAmongEqual = true;
};

// The suffix array of a source, built once and searched many times.
class SuffixIndex {
 public:
  // The source must outlive the index, which keeps only a view of it.
  explicit SuffixIndex(std::span<const uint8_t> source);

  // The longest prefix of `target` that occurs in the source: its length,
  // and through `position` where it occurs (0 when the length is 0); of
  // several places, with `pick` one whose bytes go on agreeing past the
  // match, else whichever the search meets first.
  uint32_t longestMatch(std::span<const uint8_t> target, uint32_t& position, bool pick = true) const;

 private:
  void buildBuckets();
  // How well the source at `start` goes on agreeing with `target` past a
  // match of `length` bytes.
  size_t leadAfter(std::span<const uint8_t> target, size_t start, size_t length) const;
  // Of the suffixes around sorted index `found` that share the match, the
  // source position that goes on agreeing best.
  size_t pickAmongEqual(std::span<const uint8_t> target, size_t found, size_t length) const;

  std::span<const uint8_t> source_;
  std::vector<int32_t> suffixes_;
  // buckets_[p] is where the suffixes starting with the two bytes p (first
  // byte high) begin in suffixes_; buckets_[65536] is the number of
  // suffixes of at least two bytes plus those before them. Empty for
  // small sources, which search the whole array.
  std::vector<uint32_t> buckets_;
};

// Answers the scan's question at each target position: the longest exact
// match from there. Target bytes that a block match (block_matcher.h)
// covers take it; the rest search a suffix array of the source ranges that
// no block match uses, with the edges of those it does use (or of the whole
// source when there are no block matches), since the block matches already
// hold the long stretches in common.
class SourceMatcher {
 public:
  // `blockMatches` in ascending, non-overlapping target order. The source
  // must outlive the matcher.
  SourceMatcher(std::span<const uint8_t> source, std::vector<Alignment> blockMatches = {});

  // Like SuffixIndex::longestMatch for the `limit` target bytes from `at`;
  // a match never runs from one kept source range into the next.
  uint32_t longestMatch(std::span<const uint8_t> target, size_t at, size_t limit, uint32_t& position,
                        bool pick = true) const;

  // Where a scan of target bytes from `at` on may assume the source lines up
  // at first: along the nearest block match at or before it.
  size_t likelySourceAt(size_t at) const;

 private:
  // A kept source range and where it lies in compact_.
  struct Piece {
    size_t compactStart = 0;
    size_t sourceStart = 0;
    size_t length = 0;
  };

  void keepUnmatchedRanges();

  std::span<const uint8_t> source_;
  std::vector<Alignment> blocks_;
  std::vector<uint8_t> compact_;  // the kept ranges back to back; empty: the whole source is indexed
  std::vector<Piece> pieces_;
  std::optional<SuffixIndex> index_;
};

// A scan measures matches up to this length; a longer one is taken in
// steps.
inline constexpr size_t kLongestMatchAsked = 4096;

// The longest matches asked for in one part of the target, kept for the
// scans of the other switch margins over the same part, which mostly ask at
// the same positions. Scans on several threads may share one: an entry only
// ever holds the matcher's answer for its position, so whichever scan
// stores it first, every scan reads the same. A memo holds `capacity`
// entries at most; a position past them takes the slot of the one
// `capacity` before it, so a memo shared by scans that run side by side,
// which keep close to one another, needs only a window of the part.
class MatchMemo {
 public:
  // The entries come from calloc: a large block is fresh zero pages, which
  // take memory only where a scan asks (a vector would write every one).
  // `capacity` is a power of two.
  MatchMemo(size_t begin, size_t length, size_t capacity = SIZE_MAX);

  // The matcher's answer for the `limit` target bytes from `at`, which lies
  // in the part; `limit` must be the same at every call for one position.
  uint32_t longestMatch(const SourceMatcher& matcher, std::span<const uint8_t> target, size_t at, size_t limit,
                        uint32_t& position);

  // The furthest target position that a scan keeping its alignments has
  // reached in the part, so that a helper running ahead (warmMemo) stops
  // where its answers would come too late.
  void reach(size_t at);
  size_t reached() const { return reached_.load(std::memory_order_relaxed); }

 private:
  struct Free {
    void operator()(void* entries) const { std::free(entries); }
  };

  size_t begin_;
  // Slots of the entries: the position within the part masked.
  size_t mask_;
  unsigned slotBits_;
  // One word an entry, read and written whole: the position found, the
  // length plus one (0 until asked) and which of the positions that share
  // the slot it is for. A length past what 16 bits hold is not kept.
  std::unique_ptr<std::atomic<uint64_t>[], Free> entries_;
  std::atomic<size_t> reached_{0};
};

// Alignments in ascending, non-overlapping target order; each lies inside
// both files.
std::vector<Alignment> findAlignments(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                      const MatchOptions& options = {});

// The alignments of target bytes [begin, end) alone, scanned as if the
// target started at `begin`, with the matcher of `source`; parts of one
// target can so be scanned side by side. `memo`, when given, covers the
// part.
std::vector<Alignment> findAlignments(const SourceMatcher& matcher, std::span<const uint8_t> source,
                                      std::span<const uint8_t> target, const MatchOptions& options, size_t begin,
                                      size_t end, MatchMemo* memo = nullptr);

// Asks `memo` what a scan of the part [begin, end) with `options` would ask
// from target position `from` on, as if the scan started there, until
// `to` or until a scan that keeps its alignments (findAlignments with the
// same memo) has reached as far: on a thread of its own, ahead of that
// scan, which mostly falls in step with it after its first alignment and
// then finds its searches answered. What the memo holds is the matcher's
// answer whoever asked first, so the alignments stay the same.
void warmMemo(const SourceMatcher& matcher, std::span<const uint8_t> source, std::span<const uint8_t> target,
              const MatchOptions& options, size_t begin, size_t end, size_t from, size_t to, MatchMemo& memo);

// The alignments of consecutive parts as one list; where one part's last
// alignment goes straight on into the next part's first, the two become one.
std::vector<Alignment> joinParts(std::vector<std::vector<Alignment>>& parts);

}  // namespace ql::qlbuild
