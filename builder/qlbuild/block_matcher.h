// The cheap first pass of matching for large files: exact matches of at
// least one block, found through a hash of every aligned block of the old
// version and widened byte for byte both ways. In a file that mostly equals
// its old version they cover nearly all of it, so the suffix array, which
// costs four bytes and a sort per byte, is only built over the source
// ranges they leave over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qlbuild/suffix_matcher.h"

namespace ql::qlbuild {

struct BlockMatchOptions {
  // Length of the hashed source blocks, and so the shortest match found.
  uint32_t blockSize = 64;
  // The target is searched in parts of this many bytes, side by side; the
  // parts do not depend on the thread count, so neither do the matches.
  size_t partSize = size_t{4} << 20;
  unsigned threads = 1;
};

// Exact matches (source and target bytes all equal) in ascending,
// non-overlapping target order, each at least one block long where it
// starts. A match only grows backwards up to the previous one's end.
std::vector<Alignment> findBlockMatches(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                        const BlockMatchOptions& options = {});

}  // namespace ql::qlbuild
