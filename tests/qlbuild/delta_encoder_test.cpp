// qlbuild's encoder: every delta it writes must be decoded by the applier's
// own decoder into exactly the new version, for any pair of files, and small
// changes must stay small in the delta.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "qlbuild/block_matcher.h"
#include "qlbuild/command_planner.h"
#include "qlbuild/delta_verifier.h"
#include "qlbuild/strong_deflate.h"
#include "qlbuild/delta_encoder.h"
#include "qlbuild/suffix_matcher.h"

namespace ql::qlbuild {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

Bytes textLines(int lines, int changedEvery, int version) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "line " + std::to_string(i) + " of the manual";
    if (changedEvery > 0 && i % changedEvery == 0) text += " (rev " + std::to_string(version) + ")";
    text += "\n";
  }
  return Bytes(text.begin(), text.end());
}

Bytes flipEvery(Bytes bytes, size_t step) {
  for (size_t i = step / 2; i < bytes.size(); i += step) bytes[i] ^= 0x5A;
  return bytes;
}

Bytes insertAt(Bytes bytes, size_t at, const Bytes& what) {
  bytes.insert(bytes.begin() + static_cast<long>(at), what.begin(), what.end());
  return bytes;
}

Bytes eraseRange(Bytes bytes, size_t from, size_t count) {
  bytes.erase(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + count));
  return bytes;
}

// Three blocks in the order 3, 1, 2.
Bytes shuffledBlocks(const Bytes& bytes) {
  const size_t third = bytes.size() / 3;
  Bytes out(bytes.begin() + static_cast<long>(2 * third), bytes.end());
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<long>(2 * third));
  return out;
}

size_t streamBytes(const builder::EncodedDelta& delta) {
  size_t total = 0;
  for (uint32_t length : delta.streams.lengths()) total += length;
  return total;
}

struct Pair {
  const char* name;
  std::function<Bytes()> source;
  std::function<Bytes()> target;
  size_t maxStreamBytes;  // 0: no bound, only correctness
};

// A failing case names itself instead of showing its bytes.
void PrintTo(const Pair& c, std::ostream* os) { *os << c.name; }

const Bytes kRandom = randomBytes(70000, 7);

// Entries of 100 to 199 bytes, each behind the same 4-byte stamp, as in a
// zip file's headers; `stamp` changes every entry's stamp.
Bytes stampedEntries(uint8_t stamp, size_t size = 80000) {
  std::mt19937 random(11);
  Bytes bytes;
  while (bytes.size() < size) {
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(stamp + k));
    const size_t length = 100 + random() % 100;
    for (size_t k = 0; k < length; ++k) bytes.push_back(static_cast<uint8_t>(random()));
  }
  return bytes;
}

const Pair kPairs[] = {
    {"BothEmpty", [] { return Bytes{}; }, [] { return Bytes{}; }, 0},
    {"FromEmpty", [] { return Bytes{}; }, [] { return randomBytes(3000, 1); }, 0},
    {"ToEmpty", [] { return randomBytes(3000, 1); }, [] { return Bytes{}; }, 0},
    {"OneByteEach", [] { return Bytes{'a'}; }, [] { return Bytes{'b'}; }, 0},
    {"Identical", [] { return kRandom; }, [] { return kRandom; }, 16},
    {"Unrelated", [] { return randomBytes(20000, 2); }, [] { return randomBytes(25000, 3); }, 0},
    {"ScatteredByteEdits", [] { return kRandom; }, [] { return flipEvery(kRandom, 1000); }, 900},
    {"DenseByteEdits", [] { return kRandom; }, [] { return flipEvery(kRandom, 5); }, 0},
    {"InsertionInMiddle", [] { return kRandom; }, [] { return insertAt(kRandom, 35000, randomBytes(500, 4)); }, 600},
    {"DeletionInMiddle", [] { return kRandom; }, [] { return eraseRange(kRandom, 20000, 7000); }, 40},
    {"ShiftedBlocks", [] { return kRandom; }, [] { return shuffledBlocks(kRandom); }, 60},
    {"TextRevision", [] { return textLines(3000, 40, 1); }, [] { return textLines(3100, 40, 2); }, 0},
    {"LongZeroRuns", [] { return Bytes(40000, 0); }, [] { return insertAt(Bytes(50000, 0), 100, {1, 2, 3}); }, 64},
    {"StampedEntries", [] { return stampedEntries(1); }, [] { return stampedEntries(7); }, 0},
    {"GrowsFromPrefix", [] { return Bytes(kRandom.begin(), kRandom.begin() + 100); }, [] { return kRandom; }, 0},
};

class DeltaEncoderPairs : public ::testing::TestWithParam<Pair> {};

// The applier's decoder is the judge: length, CRC-32 and every byte; also
// where weak alignments become literal bytes, as on large targets.
TEST_P(DeltaEncoderPairs, DecodesToTargetWithTheApplierDecoder) {
  const Bytes source = GetParam().source();
  const Bytes target = GetParam().target();
  const builder::EncodedDelta delta = encodeDelta(source, target);
  DeltaVerifier verifier;
  EXPECT_EQ(verifier.verify(source, delta, target), "");
  if (GetParam().maxStreamBytes > 0) {
    EXPECT_LE(streamBytes(delta), GetParam().maxStreamBytes);
  }
  EncoderOptions weakAsLiteral;
  weakAsLiteral.weakAlignmentsLiteralFrom = 0;
  EXPECT_EQ(verifier.verify(source, encodeDelta(source, target, weakAsLiteral), target), "");
}

INSTANTIATE_TEST_SUITE_P(DeltaEncoder, DeltaEncoderPairs, ::testing::ValuesIn(kPairs),
                         [](const auto& info) { return std::string(info.param.name); });

// Approximate matching keeps a file with a few changed bytes in one line
// with its old version, so every change becomes one difference byte.
TEST(DeltaEncoder, ScatteredEditsStayOneAlignmentWithDifferenceTails) {
  const Bytes target = flipEvery(kRandom, 1000);
  const std::vector<Alignment> alignments = findAlignments(kRandom, target);
  ASSERT_EQ(alignments.size(), 1u);
  EXPECT_EQ(alignments[0].targetStart, 0u);
  EXPECT_EQ(alignments[0].sourceStart, 0u);
  EXPECT_EQ(alignments[0].length, target.size());

  const builder::EncodedDelta delta = encodeDelta(kRandom, target);
  EXPECT_TRUE(delta.streams.insertBytes.empty());
  const auto changed = std::count_if(delta.streams.tailBytes.begin(), delta.streams.tailBytes.end(),
                                     [](uint8_t b) { return b != 0; });
  EXPECT_EQ(static_cast<size_t>(changed), target.size() / 1000);
}

// Alignments must lie inside both files and never overlap, or the planner
// would emit reads the decoder cannot satisfy.
TEST(DeltaEncoder, AlignmentsStayInsideBothFilesInOrder) {
  for (const Pair& pair : kPairs) {
    const Bytes source = pair.source(), target = pair.target();
    uint64_t end = 0;
    for (const Alignment& a : findAlignments(source, target)) {
      EXPECT_GE(a.targetStart, end) << pair.name;
      EXPECT_LE(uint64_t{a.targetStart} + a.length, target.size()) << pair.name;
      EXPECT_LE(uint64_t{a.sourceStart} + a.length, source.size()) << pair.name;
      end = uint64_t{a.targetStart} + a.length;
    }
  }
}

TEST(DeltaEncoder, LongestMatchFindsTheLongestOccurrence) {
  const std::string text = "abcabcabxabcabcabcd";
  const Bytes source(text.begin(), text.end());
  const SuffixIndex index(source);
  const std::string probe = "abcabcd!";
  uint32_t position = 99;
  EXPECT_EQ(index.longestMatch(Bytes(probe.begin(), probe.end()), position), 7u);
  EXPECT_EQ(position, 12u);
  EXPECT_EQ(index.longestMatch(Bytes{'z'}, position), 0u);

  // In a run of one byte every suffix is a prefix of a longer probe; the
  // longest one is the whole run.
  const Bytes run(1000, 0);
  const SuffixIndex zeros(run);
  EXPECT_EQ(zeros.longestMatch(Bytes(2000, 0), position), 1000u);
  EXPECT_EQ(position, 0u);
}

// A match found at several places is taken at the one whose bytes go on
// agreeing after it, wherever that one sorts among the others: there the
// alignment widens over the changed byte instead of ending at it.
TEST(DeltaEncoder, LongestMatchTakesThePlaceThatGoesOnAgreeing) {
  const Bytes word = randomBytes(12, 31);
  const Bytes after[] = {randomBytes(40, 32), randomBytes(40, 33), randomBytes(40, 34)};
  for (size_t agreeing = 0; agreeing < 3; ++agreeing) {
    Bytes source;
    std::vector<uint32_t> places;
    for (const Bytes& rest : after) {
      places.push_back(static_cast<uint32_t>(source.size()));
      source.insert(source.end(), word.begin(), word.end());
      source.insert(source.end(), rest.begin(), rest.end());
    }
    const SuffixIndex index(source);
    Bytes probe = word;
    probe.insert(probe.end(), after[agreeing].begin(), after[agreeing].end());
    probe[word.size()] ^= 0x80;  // the byte right after the word differs from every place
    uint32_t position = 0;
    ASSERT_EQ(index.longestMatch(probe, position), word.size()) << agreeing;
    EXPECT_EQ(position, places[agreeing]) << agreeing;
  }
}

// The longest match is checked against a search of every source position,
// on sources whose suffixes share long prefixes (few symbols, a period, a
// sparse file), where a search that narrows its bounds wrongly shows first.
TEST(DeltaEncoder, LongestMatchAgreesWithSearchingEveryPosition) {
  const auto fewSymbols = [](size_t count, uint32_t seed) {
    Bytes bytes = randomBytes(count, seed);
    for (uint8_t& b : bytes) b &= 3;
    return bytes;
  };
  Bytes sparse(5000, 0);
  for (size_t i = 0; i < sparse.size(); i += 97 + i % 13) sparse[i] = static_cast<uint8_t>(i);
  const struct {
    const char* name;
    Bytes source;
  } sources[] = {
      {"four symbols", fewSymbols(4000, 21)},
      {"period with edits", flipEvery(Bytes(textLines(120, 0, 0)), 501)},
      {"sparse", sparse},
      {"random", randomBytes(3000, 22)},
  };
  std::mt19937 random(23);
  for (const auto& c : sources) {
    const SuffixIndex index(c.source);
    for (int probeNumber = 0; probeNumber < 300; ++probeNumber) {
      const size_t from = random() % c.source.size();
      const size_t length = 1 + random() % 400;
      Bytes probe(c.source.begin() + static_cast<long>(from),
                  c.source.begin() + static_cast<long>(std::min(c.source.size(), from + length)));
      if (probeNumber % 2 == 1) probe[random() % probe.size()] ^= 1;
      uint32_t expected = 0;
      for (size_t s = 0; s < c.source.size(); ++s) {
        expected = std::max(expected, commonPrefix(c.source.data() + s, c.source.size() - s, probe.data(), probe.size()));
      }
      uint32_t position = 0;
      const uint32_t found = index.longestMatch(probe, position);
      ASSERT_EQ(found, expected) << c.name << " probe " << probeNumber;
      ASSERT_LE(uint64_t{position} + found, c.source.size()) << c.name;
      EXPECT_TRUE(std::equal(probe.begin(), probe.begin() + found, c.source.begin() + position)) << c.name;
    }
  }
}

// A memo answers as the matcher does, for the first ask of a position and
// every later one, whichever of several threads asks first; answers of
// every length, from none to the longest a scan takes, come back whole. A
// memo with a window smaller than its part answers the same, its slots
// taken over by later positions as the threads move on.
TEST(DeltaEncoder, MatchMemoAnswersAsTheMatcher) {
  const Bytes source = randomBytes(20000, 5);
  Bytes target = insertAt(source, 7000, randomBytes(100, 6));
  target.resize(target.size() + 50, 0x5A);  // no match at the end
  const SourceMatcher matcher(source);
  constexpr size_t kBegin = 2000, kLength = 10000, kLimit = 4096;
  for (const size_t capacity : {SIZE_MAX, size_t{1024}, size_t{64}}) {
    MatchMemo memo(kBegin, kLength, capacity);
    const auto expectSame = [&](size_t at) {
      uint32_t wanted = 0, memoized = 0;
      const uint32_t length = matcher.longestMatch(target, at, std::min(kLimit, target.size() - at), wanted);
      EXPECT_EQ(memo.longestMatch(matcher, target, at, std::min(kLimit, target.size() - at), memoized), length)
          << at << " capacity " << capacity;
      if (length > 0) {
        EXPECT_EQ(memoized, wanted) << at << " capacity " << capacity;
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (size_t at = kBegin + static_cast<size_t>(t) * 3; at < kBegin + kLength; at += 7) expectSame(at);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t at = kBegin; at < kBegin + kLength; at += 7) expectSame(at);
  }
  // The last bytes, where the match is short or none, at a memo's edge.
  MatchMemo tail(target.size() - 60, 60);
  for (size_t at = target.size() - 60; at < target.size(); ++at) {
    uint32_t wanted = 0, memoized = 0;
    const uint32_t length = matcher.longestMatch(target, at, target.size() - at, wanted);
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(tail.longestMatch(matcher, target, at, target.size() - at, memoized), length) << at;
      if (length > 0) {
        EXPECT_EQ(memoized, wanted) << at;
      }
    }
  }
}

// A scan without the pick among equal matches comes out the same whether
// or not it is handed a memo that scans with the pick have filled: the
// memo holds only their answers. The fixture's blocks share their first
// bytes and then agree only in part, so the two kinds of scan align them
// differently.
TEST(DeltaEncoder, ScanWithoutThePickIgnoresAPickedMemo) {
  const Bytes word = randomBytes(16, 41);
  std::vector<Bytes> rests;
  Bytes source;
  for (uint32_t i = 0; i < 6; ++i) {
    rests.push_back(randomBytes(60 + 7 * i, 42 + i));
    source.insert(source.end(), word.begin(), word.end());
    source.insert(source.end(), rests.back().begin(), rests.back().end());
  }
  Bytes target;
  for (size_t i : {3, 1, 5, 0, 4, 2}) {
    Bytes rest = rests[i];
    for (size_t k = 0; k < rest.size(); k += 3) rest[k] ^= 0x80;  // no long match behind the word
    target.insert(target.end(), word.begin(), word.end());
    target.insert(target.end(), rest.begin(), rest.end());
  }
  const SourceMatcher matcher(source);
  MatchOptions picked, first;
  first.pickAmongEqual = false;
  const auto scan = [&](const MatchOptions& options, MatchMemo* memo) {
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const Alignment& a : findAlignments(matcher, source, target, options, 0, target.size(), memo)) {
      spans.emplace_back(a.targetStart, a.sourceStart);
    }
    return spans;
  };
  MatchMemo memo(0, target.size());
  const auto withPick = scan(picked, &memo);
  EXPECT_EQ(withPick, scan(picked, nullptr));
  const auto withoutPick = scan(first, nullptr);
  EXPECT_EQ(scan(first, &memo), withoutPick);
  EXPECT_NE(withPick, withoutPick);  // the fixture exercises the pick
}

struct TailSplitCase {
  const char* name;
  TailSplit split;
  size_t gap;           // differing bytes between the two copies
  size_t tailLength;    // of the first copy
  size_t insertLength;  // 0: no insert between the copies
};

void PrintTo(const TailSplitCase& c, std::ostream* os) { *os << c.name; }

class TailSplitCases : public ::testing::TestWithParam<TailSplitCase> {};

// Every other byte of [1000, 1000 + gap) differs, so one alignment holds two
// copies with the gap between them; the split decides whether the gap goes
// to the first copy's tail, to a difference insert, or to both.
TEST_P(TailSplitCases, GapGoesToTailOrInsert) {
  const TailSplitCase& c = GetParam();
  const Bytes source = randomBytes(4000, 3);
  Bytes target = source;
  for (size_t i = 1000; i < 1000 + c.gap; i += 2) target[i] ^= 0x5A;
  PlanOptions plan;
  plan.minCopy = 256;
  plan.tailSplit = c.split;
  const std::vector<builder::DeltaCommand> commands =
      planCommands(source, target, {{0, 0, static_cast<uint32_t>(target.size())}}, plan);

  ASSERT_EQ(commands.size(), c.insertLength > 0 ? 3u : 2u);
  const auto& first = std::get<builder::CopyCommand>(commands.front());
  EXPECT_EQ(first.length, 1000u);
  EXPECT_EQ(first.tail.size(), c.tailLength);
  if (c.insertLength > 0) {
    const auto& insert = std::get<builder::InsertCommand>(commands[1]);
    EXPECT_EQ(insert.bytes.size(), c.insertLength);
    EXPECT_EQ(insert.chunkModes, std::vector<builder::InsertMode>{builder::InsertMode::Difference});
  }
  builder::DeltaStreamWriter writer(source, deltaEncoderParams(plan));
  for (const builder::DeltaCommand& command : commands) writer.apply(command);
  EXPECT_EQ(writer.output(), target);
}

// A gap of 599 bytes ends with a flipped byte at 1000 + 598; the next copy
// starts right behind it.
const TailSplitCase kTailSplitCases[] = {
    {"LongestFillsTheTail", TailSplit::Longest, 599, 255, 344},
    {"WholeOrNothingInsertsAll", TailSplit::WholeOrNothing, 599, 0, 599},
    {"LongestShortGapInTail", TailSplit::Longest, 199, 199, 0},
    {"WholeOrNothingShortGapInTail", TailSplit::WholeOrNothing, 199, 199, 0},
    {"WholeOrNothingFullTail", TailSplit::WholeOrNothing, 255, 255, 0},
};

INSTANTIATE_TEST_SUITE_P(CommandPlanner, TailSplitCases, ::testing::ValuesIn(kTailSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct WeakAlignmentCase {
  const char* name;
  size_t differing;  // of the first alignment's 100 bytes
  bool dropped;      // planned as literal bytes when weak alignments are
};

void PrintTo(const WeakAlignmentCase& c, std::ostream* os) { *os << c.name; }

class WeakAlignmentCases : public ::testing::TestWithParam<WeakAlignmentCase> {};

// Target: 50 new bytes, 100 bytes aligned with source 200 and `differing`
// of them changed, then 300 bytes equal to source 500. An alignment is
// weak when its equal bytes lead its differing ones by fewer than
// kWeakAlignmentLead; dropped, its bytes join the literal bytes before it,
// and the strong alignment behind starts with a copy of its own.
TEST_P(WeakAlignmentCases, WeakAlignmentsBecomeLiteralBytes) {
  const WeakAlignmentCase& c = GetParam();
  const Bytes source = randomBytes(1000, 5);
  Bytes target = randomBytes(50, 6);
  target.insert(target.end(), source.begin() + 200, source.begin() + 300);
  for (size_t k = 0; k < c.differing; ++k) target[50 + 1 + k * 100 / c.differing] ^= 0x5A;
  target.insert(target.end(), source.begin() + 500, source.begin() + 800);
  const std::vector<Alignment> alignments{{50, 200, 100}, {150, 500, 300}};
  PlanOptions plan;
  plan.minCopy = 64;
  for (const bool weakAsLiteral : {false, true}) {
    plan.weakAlignmentsLiteral = weakAsLiteral;
    const std::vector<builder::DeltaCommand> commands = planCommands(source, target, alignments, plan);
    const bool dropped = weakAsLiteral && c.dropped;
    ASSERT_FALSE(commands.empty());
    const auto* literal = std::get_if<builder::InsertCommand>(&commands.front());
    ASSERT_NE(literal, nullptr);
    EXPECT_EQ(literal->bytes.size(), dropped ? 150u : 50u) << weakAsLiteral;
    const auto* copy = std::get_if<builder::CopyCommand>(&commands[1]);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->position, dropped ? 500u : 200u) << weakAsLiteral;
    builder::DeltaStreamWriter writer(source, deltaEncoderParams(plan));
    for (const builder::DeltaCommand& command : commands) writer.apply(command);
    EXPECT_EQ(writer.output(), target) << weakAsLiteral;
  }
}

// 100 bytes lead by kWeakAlignmentLead (24) when 38 of them differ.
const WeakAlignmentCase kWeakAlignmentCases[] = {
    {"FewChangesKept", 5, false},
    {"LeadOfExactly24Kept", 38, false},
    {"LeadOf22Dropped", 39, true},
    {"MostlyChangedDropped", 70, true},
};

INSTANTIATE_TEST_SUITE_P(CommandPlanner, WeakAlignmentCases, ::testing::ValuesIn(kWeakAlignmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The tail split follows the target's size unless the options fix it.
TEST(DeltaEncoder, LargerTargetsInsertWholeGaps) {
  const Bytes source = randomBytes(100000, 4);
  Bytes target = source;
  for (size_t i = 50000; i < 50599; i += 2) target[i] ^= 0x5A;
  EncoderOptions options;
  options.wholeGapsFrom = target.size();
  EXPECT_TRUE(encodeDelta(source, target, options).streams.tailBytes.empty());
  options.wholeGapsFrom = target.size() + 1;
  EXPECT_EQ(encodeDelta(source, target, options).streams.tailBytes.size(), 255u);
  options.tailSplit = TailSplit::WholeOrNothing;
  EXPECT_TRUE(encodeDelta(source, target, options).streams.tailBytes.empty());
}

// Entries shorter than every minCopy choice, each with a changed stamp:
// the shorter minCopy gives them a copy each, and that deflates smaller
// than leaving their bytes as zero differences.
TEST(DeltaEncoder, StampedEntriesGetACopyEach) {
  const Bytes source = stampedEntries(1), target = stampedEntries(7);
  const builder::EncodedDelta withShort = encodeDelta(source, target);
  EncoderOptions options;
  options.shorterMinCopies.clear();
  const builder::EncodedDelta without = encodeDelta(source, target, options);
  EXPECT_TRUE(without.streams.tailBytes.empty());
  EXPECT_GT(withShort.streams.tailBytes.size(), 4 * target.size() / 200);
  const auto deflated = [](const builder::EncodedDelta& delta) {
    builder::Bytes all;
    for (int j = 0; j < kStreamCount; ++j) {
      all.insert(all.end(), delta.streams.stream(j).begin(), delta.streams.stream(j).end());
    }
    return estimateDeflatedSize(all);
  };
  EXPECT_LT(deflated(withShort), deflated(without));
}

// A large file with edits of every kind: bytes flipped, a stretch inserted,
// one removed and a block moved.
struct LargePair {
  Bytes source;
  Bytes target;
};

LargePair largePair() {
  LargePair pair;
  pair.source = randomBytes(600000, 21);
  Bytes target = flipEvery(pair.source, 7000);
  target = insertAt(target, 100000, randomBytes(3000, 22));
  target = eraseRange(target, 300000, 5000);
  target.insert(target.end(), pair.source.begin() + 50000, pair.source.begin() + 90000);
  pair.target = std::move(target);
  return pair;
}

// Alignment sets as plain fields, to compare them.
std::vector<std::vector<std::array<uint32_t, 3>>> alignmentFields(const std::vector<std::vector<Alignment>>& sets) {
  std::vector<std::vector<std::array<uint32_t, 3>>> all;
  for (const std::vector<Alignment>& set : sets) {
    all.emplace_back();
    for (const Alignment& a : set) all.back().push_back({a.targetStart, a.sourceStart, a.length});
  }
  return all;
}

// Helpers that warm a part's memo from stretches ahead of its scan, all
// before the scan or beside it, leave the scan's alignments as a scan
// without a memo finds them; in the middle of the target, and on a part
// that starts inside it.
TEST(DeltaEncoder, WarmedMemoLeavesTheAlignmentsAsTheyAre) {
  const LargePair pair = largePair();
  const SourceMatcher matcher(pair.source);
  const size_t begin = 40000, end = pair.target.size() - 30000, stretch = (end - begin) / 4;
  for (const uint32_t margin : {8u, 2u}) {
    SCOPED_TRACE(margin);
    MatchOptions match;
    match.switchMargin = margin;
    const std::vector<Alignment> alone = findAlignments(matcher, pair.source, pair.target, match, begin, end);
    ASSERT_GT(alone.size(), 3u);
    const auto warm = [&](MatchMemo& memo, size_t k) {
      warmMemo(matcher, pair.source, pair.target, match, begin, end, begin + k * stretch, begin + (k + 1) * stretch,
               memo);
    };
    MatchMemo before(begin, end - begin);
    for (size_t k = 1; k < 4; ++k) warm(before, k);
    // What the helpers stored is the matcher's answer as the scan asks it.
    for (size_t at = begin; at < end; ++at) {
      const size_t limit = std::min(end - at, kLongestMatchAsked);
      uint32_t wanted = 0, stored = 0;
      const uint32_t length = matcher.longestMatch(pair.target, at, limit, wanted);
      ASSERT_EQ(before.longestMatch(matcher, pair.target, at, limit, stored), length) << at;
      if (length > 0) {
        ASSERT_EQ(stored, wanted) << at;
      }
    }
    EXPECT_EQ(alignmentFields({findAlignments(matcher, pair.source, pair.target, match, begin, end, &before)}),
              alignmentFields({alone}));
    MatchMemo beside(begin, end - begin);
    std::vector<std::thread> helpers;
    for (size_t k = 1; k < 4; ++k) helpers.emplace_back([&, k] { warm(beside, k); });
    const std::vector<Alignment> scanned = findAlignments(matcher, pair.source, pair.target, match, begin, end, &beside);
    for (std::thread& helper : helpers) helper.join();
    EXPECT_EQ(alignmentFields({scanned}), alignmentFields({alone}));
  }
}

// Block matches are exact, in order, apart, at least a block where they
// start, and cover the unchanged stretches; every part of the target gives
// the same matches however many threads search it.
TEST(BlockMatcher, ExactOrderedMatchesIndependentOfThreads) {
  const LargePair pair = largePair();
  BlockMatchOptions options;
  options.partSize = 50000;
  options.threads = 1;
  const std::vector<Alignment> one = findBlockMatches(pair.source, pair.target, options);
  options.threads = 6;
  const std::vector<Alignment> six = findBlockMatches(pair.source, pair.target, options);
  ASSERT_EQ(one.size(), six.size());
  size_t covered = 0, end = 0;
  for (size_t k = 0; k < one.size(); ++k) {
    const Alignment& a = one[k];
    EXPECT_TRUE(a.targetStart == six[k].targetStart && a.sourceStart == six[k].sourceStart &&
                a.length == six[k].length);
    EXPECT_GE(a.targetStart, end);
    ASSERT_LE(size_t{a.sourceStart} + a.length, pair.source.size());
    ASSERT_LE(size_t{a.targetStart} + a.length, pair.target.size());
    EXPECT_TRUE(std::equal(pair.target.begin() + a.targetStart, pair.target.begin() + a.targetStart + a.length,
                           pair.source.begin() + a.sourceStart));
    end = size_t{a.targetStart} + a.length;
    covered += a.length;
  }
  EXPECT_GT(covered, pair.target.size() * 95 / 100);
}

// A large target is matched through its block matches and scanned in parts
// side by side; the delta must not depend on the thread count, must decode
// with the applier's decoder and stay about as small as the delta of the
// plain, whole-file scan.
TEST(DeltaEncoder, LargeTargetsInPartsGiveOneDeltaForAnyThreadCount) {
  const LargePair pair = largePair();
  EncoderOptions options;
  options.blockMatchFrom = 100000;
  options.scanPartSize = 128 << 10;
  options.blocks.partSize = 50000;
  options.threads = 1;
  const builder::EncodedDelta one = encodeDelta(pair.source, pair.target, options);
  DeltaVerifier verifier;
  EXPECT_EQ(verifier.verify(pair.source, one, pair.target), "");
  for (unsigned threads : {2u, 7u}) {
    options.threads = threads;
    const builder::EncodedDelta more = encodeDelta(pair.source, pair.target, options);
    for (int j = 0; j < kStreamCount; ++j) EXPECT_EQ(one.streams.stream(j), more.streams.stream(j)) << threads;
  }
  EncoderOptions plain;
  plain.blockMatchFrom = SIZE_MAX;
  plain.scanPartSize = SIZE_MAX;
  const builder::EncodedDelta whole = encodeDelta(pair.source, pair.target, plain);
  EXPECT_LE(streamBytes(one), streamBytes(whole) + streamBytes(whole) / 50 + 64);
}

// A target large enough for several threads, and what makes its further
// plans win or lose.
struct FurtherPlansCase {
  const char* name;
  bool stamped;  // stamped entries, where a shorter minCopy wins; else the large pair
  size_t weakAlignmentsLiteralFrom;
  EstimateCodec estimates;
};

class FurtherPlans : public ::testing::TestWithParam<FurtherPlansCase> {};

// The further plans of such a target are tried side by side from one best
// delta; where one of them wins, the delta must still be the one that
// trying them one after another (on one thread) gives.
TEST_P(FurtherPlans, GiveTheDeltaOfOneThread) {
  const FurtherPlansCase& c = GetParam();
  const LargePair large = c.stamped ? LargePair{stampedEntries(1, 300000), stampedEntries(7, 300000)} : largePair();
  EncoderOptions options;
  options.weakAlignmentsLiteralFrom = c.weakAlignmentsLiteralFrom;
  options.estimates = c.estimates;
  options.threads = 1;
  const builder::EncodedDelta one = encodeDelta(large.source, large.target, options);
  if (c.stamped) {
    EXPECT_FALSE(one.streams.tailBytes.empty());
  }
  for (unsigned threads : {2u, 3u, 7u}) {
    options.threads = threads;
    const builder::EncodedDelta more = encodeDelta(large.source, large.target, options);
    for (int j = 0; j < kStreamCount; ++j) EXPECT_EQ(one.streams.stream(j), more.streams.stream(j)) << threads;
  }
}

const FurtherPlansCase kFurtherPlansCases[] = {
    {"ShorterMinCopyWins", true, SIZE_MAX, EstimateCodec::Deflate},
    {"ShorterMinCopyWinsByLzma", true, SIZE_MAX, EstimateCodec::Lzma},
    {"EditsOfEveryKind", false, SIZE_MAX, EstimateCodec::Deflate},
    {"WeakAlignmentsTriedKept", false, 0, EstimateCodec::Deflate},
    {"WeakAlignmentsTriedKeptByLzma", false, 0, EstimateCodec::Lzma},
};

INSTANTIATE_TEST_SUITE_P(DeltaEncoder, FurtherPlans, ::testing::ValuesIn(kFurtherPlansCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Scans the large pair's margins, the outer ones too, in one go and in
// two, with parts of `partSize` bytes, and compares the sets.
void checkFurtherMarginsScannedLater(size_t partSize) {
  const LargePair pair = largePair();
  EncoderOptions options;
  options.outerMarginsBelow = SIZE_MAX;
  options.scanPartSize = partSize;
  options.threads = 4;
  const auto fields = alignmentFields;
  const auto once = fields(alignmentChoices(pair.source, pair.target, options));
  ASSERT_GT(once.size(), 1u);
  size_t asked = 0;
  const auto later = fields(alignmentChoices(pair.source, pair.target, options, [&](const std::vector<Alignment>& first) {
    EXPECT_EQ(fields({first}).front(), once.front());
    return ++asked, true;
  }));
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(later, once);
  const auto first = fields(alignmentChoices(pair.source, pair.target, options, [](const auto&) { return false; }));
  EXPECT_EQ(first, decltype(once){once.front()});
}

// The margins scanned in two goes, the first (with the second, on a target
// of one part) and the rest when asked for, give the sets of one go in the
// same order; not asked for, the first margin's set alone. In parts and
// whole, since the memos are kept differently.
TEST(DeltaEncoder, FurtherMarginsScannedLaterGiveTheSameAlignments) {
  for (const size_t partSize : {size_t{128} << 10, SIZE_MAX}) {
    SCOPED_TRACE(partSize);
    checkFurtherMarginsScannedLater(partSize);
  }
}

// The outer margins match targets below their bound only: with every
// margin but the first named outer, the large pair at the bound gets the
// first margin's set alone, and just below it (the bound one byte above
// its size) several.
TEST(DeltaEncoder, OuterMarginsMatchOnlyTargetsBelowTheirBound) {
  const LargePair pair = largePair();
  EncoderOptions options;
  options.threads = 4;
  options.outerMargins.assign(options.switchMarginChoices.begin() + 1, options.switchMarginChoices.end());
  options.outerMarginsBelow = pair.target.size();
  const auto atBound = alignmentFields(alignmentChoices(pair.source, pair.target, options));
  EncoderOptions firstAlone = options;
  firstAlone.switchMarginChoices = {options.switchMarginChoices.front()};
  EXPECT_EQ(atBound, alignmentFields(alignmentChoices(pair.source, pair.target, firstAlone)));
  options.outerMarginsBelow = pair.target.size() + 1;
  EXPECT_GT(alignmentChoices(pair.source, pair.target, options).size(), 1u);
}

// The verifier must reject what the applier would reject, or a broken delta
// could ship.
TEST(DeltaEncoder, VerifierRejectsDamagedDeltas) {
  const Bytes target = insertAt(kRandom, 1000, randomBytes(300, 9));
  const builder::EncodedDelta good = encodeDelta(kRandom, target);
  DeltaVerifier verifier;
  ASSERT_EQ(verifier.verify(kRandom, good, target), "");

  builder::EncodedDelta wrongByte = good;
  ASSERT_FALSE(wrongByte.streams.insertBytes.empty());
  wrongByte.streams.insertBytes[0] ^= 1;
  EXPECT_NE(verifier.verify(kRandom, wrongByte, target), "");

  builder::EncodedDelta cutShort = good;
  cutShort.streams.numberBytes.resize(cutShort.streams.numberBytes.size() / 2);
  EXPECT_NE(verifier.verify(kRandom, cutShort, target), "");

  EXPECT_NE(verifier.verify(randomBytes(kRandom.size(), 5), good, target), "");
}

// A tree's files are built side by side, each with its own verifier; the
// applier's decoder they run goes through one file layer per process, so
// verifiers on several threads must pass every good delta and reject every
// damaged one, however their decoder runs interleave.
TEST(DeltaEncoder, VerifiersOnSeveralThreadsJudgeEachDeltaAlone) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::vector<Bytes> sources, targets;
  std::vector<builder::EncodedDelta> deltas;
  for (int k = 0; k < kThreads; ++k) {
    sources.push_back(randomBytes(40000 + 7919 * static_cast<size_t>(k), 20 + k));
    targets.push_back(insertAt(flipEvery(sources.back(), 997 + static_cast<size_t>(k)), 1000 * static_cast<size_t>(k),
                               randomBytes(3000, 40 + k)));
    deltas.push_back(encodeDelta(sources.back(), targets.back()));
  }
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<int> missed(kThreads, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      DeltaVerifier verifier;
      builder::EncodedDelta damaged = deltas[k];
      damaged.streams.insertBytes.back() ^= 1;
      for (int round = 0; round < kRounds; ++round) {
        const std::string failure = verifier.verify(sources[k], deltas[k], targets[k]);
        if (!failure.empty()) failures[k].push_back(failure);
        if (verifier.verify(sources[k], damaged, targets[k]).empty()) ++missed[k];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int k = 0; k < kThreads; ++k) {
    EXPECT_TRUE(failures[k].empty()) << "thread " << k << ": " << failures[k].size() << " good deltas refused, first: "
                                     << (failures[k].empty() ? "" : failures[k].front());
    EXPECT_EQ(missed[k], 0) << "thread " << k;
  }
}

}  // namespace
}  // namespace ql::qlbuild
