// Matching, the first stage of qlbuild's encoder: finds where the new version
// of a file lines up with the old one. Exact matches come from a suffix array
// of the old version; each is then widened forwards and backwards while the
// bytes still mostly agree, so a stretch with a few changed bytes stays one
// alignment instead of breaking into many short copies. What lies between
// alignments has no counterpart in the old version.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ql::qlbuild {

// Target bytes [targetStart, targetStart + length) line up with source bytes
// from `sourceStart`. The bytes mostly agree but need not all be equal.
struct Alignment {
  uint32_t targetStart = 0;
  uint32_t sourceStart = 0;
  uint32_t length = 0;
};

struct MatchOptions {
  // An exact match must beat the current alignment by more than this many
  // bytes before a new alignment starts; smaller gains are not worth a jump.
  uint32_t switchMargin = 8;
};

// The suffix array of a source, built once and searched many times.
class SuffixIndex {
 public:
  // The source must outlive the index, which keeps only a view of it.
  explicit SuffixIndex(std::span<const uint8_t> source);

  // The longest prefix of `target` that occurs in the source: its length,
  // and through `position` where it occurs (0 when the length is 0).
  uint32_t longestMatch(std::span<const uint8_t> target, uint32_t& position) const;

 private:
  std::span<const uint8_t> source_;
  std::vector<int32_t> suffixes_;
};

// Alignments in ascending, non-overlapping target order; each lies inside
// both files.
std::vector<Alignment> findAlignments(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                      const MatchOptions& options = {});

// The same with an index of `source` built beforehand, so that several scans
// with different options sort the source only once.
std::vector<Alignment> findAlignments(const SuffixIndex& index, std::span<const uint8_t> source,
                                      std::span<const uint8_t> target, const MatchOptions& options = {});

}  // namespace ql::qlbuild
