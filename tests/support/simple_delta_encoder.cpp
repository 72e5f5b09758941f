#include "support/simple_delta_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/patch_format.h"

namespace ql::builder {

namespace {

constexpr size_t kWindow = 8;
constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();

// Multiplicative hash of one 8-byte window; the table size is a power of two.
uint32_t windowHash(const uint8_t* bytes, int tableBits) {
  uint64_t word;
  std::memcpy(&word, bytes, kWindow);
  return static_cast<uint32_t>((word * 0x9E3779B97F4A7C15ull) >> (64 - tableBits));
}

// Chained hash over the reference space (source, then target as it becomes
// output). Positions are reference positions.
class WindowIndex {
 public:
  // The table grows with the data up to 4 Mi heads, so chains stay short
  // on large files without wasting memory on small ones.
  explicit WindowIndex(size_t referenceSize) {
    while (tableBits_ < 22 && (size_t{1} << tableBits_) < referenceSize) ++tableBits_;
    head_.assign(size_t{1} << tableBits_, kNoPosition);
    previous_.assign(referenceSize, kNoPosition);
  }
  // Newest first: greedy matching prefers nearby, recently added positions.
  void add(uint32_t position, const uint8_t* window) {
    const uint32_t h = windowHash(window, tableBits_);
    previous_[position] = head_[h];
    head_[h] = position;
  }
  // Walking the chain: the newest position with this hash, then older ones.
  uint32_t first(const uint8_t* window) const { return head_[windowHash(window, tableBits_)]; }
  uint32_t next(uint32_t position) const { return previous_[position]; }

 private:
  int tableBits_ = 10;
  std::vector<uint32_t> head_;
  std::vector<uint32_t> previous_;
};

// How far the target at t agrees with the reference at r, limited to what
// the decoder can copy in one command: a source copy must not run past the
// end of the source (its chunks would straddle into the output), and an
// output copy less than one copy chunk (kDeltaCopyChunk) behind may not
// outrun what it has written, since the first chunk must already be there.
size_t copyableLength(std::span<const uint8_t> source, std::span<const uint8_t> target, uint32_t r, size_t t) {
  const size_t s = source.size();
  size_t limit = target.size() - t;
  const uint8_t* from;
  if (r < s) {
    limit = std::min(limit, s - r);
    from = source.data() + r;
  } else {
    const size_t k = r - s;
    const size_t distance = t - k;
    if (distance < kDeltaCopyChunk) limit = std::min(limit, distance);
    from = target.data() + k;
  }
  size_t n = 0;
  while (n < limit && from[n] == target[t + n]) ++n;
  return n;
}

}  // namespace

// Greedy: at each target position take the longest copyable match among the
// hashed candidates, or move on by one byte.
std::vector<Match> findMatches(std::span<const uint8_t> source, std::span<const uint8_t> target,
                               const EncodeOptions& options) {
  std::vector<Match> matches;
  const size_t s = source.size();
  const size_t minMatch = std::max(options.minMatch, kWindow);
  if (target.size() < minMatch) return matches;
  if (s + target.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::invalid_argument("files beyond the signed 32-bit range");
  }

  WindowIndex index(s + target.size());
  for (size_t r = 0; r + kWindow <= s; ++r) index.add(static_cast<uint32_t>(r), source.data() + r);
  // Output positions become candidates once the decoder has written them.
  size_t indexedTarget = 0;
  const auto indexTargetUpTo = [&](size_t end) {
    if (!options.reachIntoOutput) return;
    for (; indexedTarget < end && indexedTarget + kWindow <= target.size(); ++indexedTarget) {
      index.add(static_cast<uint32_t>(s + indexedTarget), target.data() + indexedTarget);
    }
  };

  size_t t = 0;
  while (t + minMatch <= target.size()) {
    indexTargetUpTo(t);
    uint32_t bestPosition = 0;
    size_t bestLength = 0;
    int budget = options.maxChain;
    for (uint32_t r = index.first(target.data() + t); r != kNoPosition && budget > 0; r = index.next(r), --budget) {
      const size_t length = copyableLength(source, target, r, t);
      if (length > bestLength) {
        bestLength = length;
        bestPosition = r;
        if (t + length == target.size()) break;
      }
    }
    if (bestLength >= minMatch) {
      matches.push_back({static_cast<uint32_t>(t), bestPosition, static_cast<uint32_t>(bestLength)});
      t += bestLength;
    } else {
      ++t;
    }
  }
  return matches;
}

// One copy per match, one insert per gap. Difference chunks are chosen only
// where the decoder can read their reference bytes, and in the output part
// only when the delta declares that it reaches there; the reference of an
// insert is the run right behind the latest copy (tails are never used here).
std::vector<DeltaCommand> chooseCommands(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                         const std::vector<Match>& matches, const EncodeOptions& options) {
  std::vector<DeltaCommand> commands;
  const size_t s = source.size();
  uint64_t copyCursor = 0;
  size_t t = 0;

  const auto addInsert = [&](size_t from, size_t to) {
    if (from == to) return;
    InsertCommand insert;
    insert.bytes.assign(target.begin() + from, target.begin() + to);
    insert.chunkModes.clear();
    size_t offset = 0;
    for (size_t chunk : insertChunkSizes(to - from, options.blockSize)) {
      const uint64_t reference = copyCursor + offset;
      const bool readable = reference < s ? reference + chunk <= s
                                          : options.reachIntoOutput && reference - s + chunk <= from + offset;
      insert.chunkModes.push_back(options.insertMode == InsertMode::Difference && readable ? InsertMode::Difference
                                                                                            : InsertMode::Literal);
      offset += chunk;
    }
    commands.emplace_back(std::move(insert));
  };

  for (const Match& match : matches) {
    if (match.targetPosition < t) throw std::invalid_argument("matches overlap or are out of order");
    addInsert(t, match.targetPosition);
    commands.emplace_back(CopyCommand{match.referencePosition, match.length, {}});
    copyCursor = uint64_t{match.referencePosition} + match.length;
    t = size_t{match.targetPosition} + match.length;
  }
  addInsert(t, target.size());
  return commands;
}

// The options only decide the stored decoder parameters; L is left to the
// writer, which knows the length produced.
DeltaParams paramsFor(const EncodeOptions& options) {
  DeltaParams params;
  params.tailPeriod = options.tailPeriod;
  params.deltaFlags = options.reachIntoOutput ? kDeltaReachesOutput : 0;
  params.blockSize = options.blockSize;
  return params;
}

// Thin on purpose: all encoding decisions live in the commands.
EncodedDelta writeDelta(std::span<const uint8_t> source, const std::vector<DeltaCommand>& commands,
                        const DeltaParams& params) {
  DeltaStreamWriter writer(source, params);
  for (const DeltaCommand& command : commands) writer.apply(command);
  return writer.finish();
}

// Chains the stages and refuses to hand out a delta that would not rebuild
// the target: a wrong delta in a test patch would look like an applier bug.
EncodedDelta encodeSimpleDelta(std::span<const uint8_t> source, std::span<const uint8_t> target,
                         const EncodeOptions& options) {
  const std::vector<Match> matches = findMatches(source, target, options);
  const std::vector<DeltaCommand> commands = chooseCommands(source, target, matches, options);
  EncodedDelta delta = writeDelta(source, commands, paramsFor(options));
  if (!std::equal(delta.output.begin(), delta.output.end(), target.begin(), target.end())) {
    throw std::logic_error("encoded delta does not rebuild the target");
  }
  return delta;
}

}  // namespace ql::builder
