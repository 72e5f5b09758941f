#include "qlbuild/block_matcher.h"

#include <algorithm>
#include <cstring>

#include "qlbuild/executor.h"

namespace ql::qlbuild {

namespace {

// Multiplier of the rolling polynomial hash (mod 2^64); odd, with its bits
// well mixed.
constexpr uint64_t kBase = 0x100000001b3ull * 0x9E3779B97F4A7C15ull | 1;

// Open-addressed table from a block's hash to the first aligned source
// block with it. Slots hold the block number plus one (0: empty) and the
// hash, so a probe rarely has to compare bytes.
class BlockTable {
 public:
  // The blocks' hashes (a chain of multiplications each) are worked out
  // side by side in ranges; the table is then filled in block order on one
  // thread, so that of equal blocks the first is kept for any thread count.
  BlockTable(std::span<const uint8_t> source, uint32_t blockSize, unsigned threads)
      : source_(source), blockSize_(blockSize) {
    const size_t blocks = source.size() / blockSize;
    size_t capacity = 16;
    while (capacity < blocks * 2) capacity <<= 1;
    mask_ = capacity - 1;
    slots_.assign(capacity, Slot{});
    std::vector<uint64_t> hashes(blocks);
    constexpr size_t kBlocksPerRange = size_t{1} << 16;
    forEachParallel((blocks + kBlocksPerRange - 1) / kBlocksPerRange, threads, [&](size_t r) {
      const size_t end = std::min(blocks, (r + 1) * kBlocksPerRange);
      for (size_t b = r * kBlocksPerRange; b < end; ++b) hashes[b] = hashOf(source.data() + b * blockSize);
    });
    for (size_t b = 0; b < blocks; ++b) insert(hashes[b], static_cast<uint32_t>(b));
  }

  uint64_t hashOf(const uint8_t* bytes) const {
    uint64_t h = 0;
    for (uint32_t i = 0; i < blockSize_; ++i) h = h * kBase + bytes[i];
    return h;
  }

  // The source position of a block equal to the `blockSize` bytes at
  // `bytes`, whose hash is h; -1 when there is none.
  int64_t find(uint64_t h, const uint8_t* bytes) const {
    for (size_t at = slotOf(h);; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.block == 0) return -1;
      if (slot.hash != h) continue;
      const size_t position = size_t{slot.block - 1} * blockSize_;
      if (std::memcmp(source_.data() + position, bytes, blockSize_) == 0) return static_cast<int64_t>(position);
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t block = 0;
  };

  size_t slotOf(uint64_t h) const { return static_cast<size_t>((h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull >> 20) & mask_; }

  // Equal blocks (zero pages, repeated tables) keep the first one.
  void insert(uint64_t h, uint32_t block) {
    for (size_t at = slotOf(h);; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.block == 0) {
        slot = {h, block + 1};
        return;
      }
      if (slot.hash == h &&
          std::memcmp(source_.data() + size_t{slot.block - 1} * blockSize_,
                      source_.data() + size_t{block} * blockSize_, blockSize_) == 0) {
        return;
      }
    }
  }

  std::span<const uint8_t> source_;
  uint32_t blockSize_;
  size_t mask_ = 0;
  std::vector<Slot> slots_;
};

// The matches that start in target bytes [begin, end); the last may run on
// past `end`. The hash rolls one byte at a time and restarts behind each
// match, which is skipped whole.
std::vector<Alignment> matchPart(const BlockTable& table, std::span<const uint8_t> source,
                                 std::span<const uint8_t> target, uint32_t blockSize, size_t begin, size_t end) {
  std::vector<Alignment> matches;
  uint64_t top = 1;  // kBase^(blockSize - 1), the weight of the byte rolling out
  for (uint32_t i = 1; i < blockSize; ++i) top *= kBase;
  size_t previousEnd = begin;
  size_t t = begin;
  bool fresh = true;
  uint64_t h = 0;
  while (t < end && t + blockSize <= target.size()) {
    if (fresh) {
      h = table.hashOf(target.data() + t);
      fresh = false;
    }
    const int64_t found = table.find(h, target.data() + t);
    if (found >= 0) {
      const size_t s = static_cast<size_t>(found);
      size_t back = 0;
      while (t - back > previousEnd && s > back && source[s - back - 1] == target[t - back - 1]) ++back;
      const size_t limit = std::min(source.size() - s, target.size() - t) - blockSize;
      const size_t forwards =
          blockSize + commonPrefix(source.data() + s + blockSize, limit, target.data() + t + blockSize, limit);
      matches.push_back({static_cast<uint32_t>(t - back), static_cast<uint32_t>(s - back),
                         static_cast<uint32_t>(back + forwards)});
      t += forwards;
      previousEnd = t;
      fresh = true;
      continue;
    }
    if (t + blockSize < target.size()) h = (h - top * target[t]) * kBase + target[t + blockSize];
    ++t;
  }
  return matches;
}

}  // namespace

// The parts are matched side by side against one read-only table; where a
// part's last match runs into the next part, the next part's matches lose
// what it covers.
std::vector<Alignment> findBlockMatches(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                        const BlockMatchOptions& options) {
  std::vector<Alignment> all;
  if (options.blockSize == 0 || source.size() < options.blockSize || target.size() < options.blockSize) return all;
  const BlockTable table(source, options.blockSize, options.threads);
  const size_t partSize = std::max<size_t>(options.partSize, options.blockSize);
  const size_t parts = target.size() / partSize + (target.size() % partSize != 0 ? 1 : 0);
  std::vector<std::vector<Alignment>> found(parts);
  forEachParallel(parts, options.threads, [&](size_t k) {
    found[k] = matchPart(table, source, target, options.blockSize, k * partSize,
                         k + 1 == parts ? target.size() : (k + 1) * partSize);
  });
  size_t covered = 0;
  for (const std::vector<Alignment>& part : found) {
    for (Alignment match : part) {
      const size_t end = size_t{match.targetStart} + match.length;
      if (end <= covered) continue;
      if (match.targetStart < covered) {
        const uint32_t cut = static_cast<uint32_t>(covered - match.targetStart);
        match.targetStart += cut;
        match.sourceStart += cut;
        match.length -= cut;
      }
      all.push_back(match);
      covered = end;
    }
  }
  return all;
}

}  // namespace ql::qlbuild
