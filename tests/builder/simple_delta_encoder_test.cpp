// The simple delta encoder on a table of file pairs, every delta decoded by
// the reference decoder, plus the chained Update records built from it.
#include <gtest/gtest.h>

#include <string>

#include "builder/reference_decoder.h"
#include "builder/writer_test_helpers.h"
#include "format/bytes.h"
#include "format/crc.h"
#include "support/simple_delta_encoder.h"
#include "support/record_builders.h"

namespace ql::builder {
namespace {

using testsupport::referenceDecode;
using namespace testhelpers;

struct Pair {
  const char* label;
  Bytes source;
  Bytes target;
  // Most insert bytes an adequate encoder should need for this pair.
  size_t maxInsertBytes;
};

// The file pairs every encoder variant must handle, from degenerate to
// typical edits.
std::vector<Pair> pairs() {
  const Bytes base = noise(20000, 1);
  const Bytes edited = concat({part(base, 0, 7000), bytesOf("EDIT"), part(base, 7010, 13000 - 10)});
  return {
      {"empty to empty", {}, {}, 0},
      {"empty to small", {}, bytesOf("hello"), 5},
      {"empty to repetitive", {}, Bytes(5000, 'z'), 64},
      {"small to empty", bytesOf("hello"), {}, 0},
      {"identical", base, base, 0},
      {"unrelated", noise(3000, 2), noise(4000, 3), 4000},
      {"small edit", base, edited, 4},
      {"large shift", base, concat({noise(1500, 4), base}), 1500},
      {"blocks swapped", base, concat({part(base, 10000, 10000), part(base, 0, 10000)}), 0},
      {"truncated", base, part(base, 0, 12345), 0},
      {"shorter than a window", bytesOf("abc"), bytesOf("abcab"), 5},
      {"doubled in the output", noise(3000, 5), concat({noise(3000, 6), noise(3000, 6)}), 3000},
  };
}

struct Variant {
  const char* label;
  EncodeOptions options;
};

// Option sets that change how the streams look: sources only, differences,
// every chunk size extreme and tail period.
std::vector<Variant> variants() {
  EncodeOptions sourceOnly;
  sourceOnly.reachIntoOutput = false;
  EncodeOptions differences;
  differences.insertMode = InsertMode::Difference;
  EncodeOptions tinyBlocks;
  tinyBlocks.blockSize = 1;
  tinyBlocks.tailPeriod = 3;
  EncodeOptions bigBlocks;
  bigBlocks.blockSize = 255;
  bigBlocks.tailPeriod = 1;
  return {{"default", {}}, {"source only", sourceOnly}, {"differences", differences},
          {"tiny blocks", tinyBlocks}, {"big blocks", bigBlocks}};
}

TEST(SimpleDeltaEncoder, EveryPairDecodesToItsTarget) {
  for (const Variant& variant : variants()) {
    for (const Pair& pair : pairs()) {
      SCOPED_TRACE(testing::Message() << variant.label << ": " << pair.label);
      const EncodedDelta delta = encodeSimpleDelta(pair.source, pair.target, variant.options);
      EXPECT_EQ(delta.sourceSize, pair.source.size());
      EXPECT_EQ(delta.sourceCrc, rawCrc(pair.source));
      EXPECT_EQ(delta.blockSize, variant.options.blockSize);
      EXPECT_EQ(delta.tailPeriod, variant.options.tailPeriod);
      EXPECT_EQ(delta.deltaFlags, variant.options.reachIntoOutput ? kDeltaReachesOutput : 0);
      EXPECT_EQ(delta.outputCrc, rawCrc(pair.target));

      const auto decoded = referenceDecode(pair.source, delta.streams, delta.tailPeriod, delta.deltaFlags,
                                           delta.blockSize, static_cast<uint32_t>(pair.target.size()));
      EXPECT_EQ(decoded.code, 0);
      EXPECT_TRUE(decoded.output == pair.target) << "decoded " << decoded.output.size() << " bytes";
      EXPECT_EQ(decoded.crcRegister, rawCrc(pair.target));
    }
  }
}

TEST(SimpleDeltaEncoder, CopiesWhatTheSourceAlreadyHas) {
  for (const Pair& pair : pairs()) {
    SCOPED_TRACE(pair.label);
    const EncodedDelta delta = encodeSimpleDelta(pair.source, pair.target);
    EXPECT_LE(delta.streams.insertBytes.size(), pair.maxInsertBytes);
    // A copy costs a few number bytes; the delta of a near-copy stays tiny.
    if (pair.maxInsertBytes == 0 && !pair.target.empty()) {
      EXPECT_LT(delta.streams.numberBytes.size(), 40u);
    }
  }
}

TEST(SimpleDeltaEncoder, MatchesAreOrderedCopyableAndCorrect) {
  for (const Pair& pair : pairs()) {
    SCOPED_TRACE(pair.label);
    const std::vector<Match> matches = findMatches(pair.source, pair.target);
    size_t end = 0;
    for (const Match& m : matches) {
      EXPECT_GE(m.targetPosition, end);
      EXPECT_GE(m.length, 8u);
      end = m.targetPosition + m.length;
      ASSERT_LE(end, pair.target.size());
      const bool inSource = m.referencePosition < pair.source.size();
      if (inSource) {
        ASSERT_LE(m.referencePosition + m.length, pair.source.size());  // never straddles into the output
        EXPECT_TRUE(std::equal(pair.target.begin() + m.targetPosition, pair.target.begin() + end,
                               pair.source.begin() + m.referencePosition));
      } else {
        const size_t k = m.referencePosition - pair.source.size();
        ASSERT_LT(k, m.targetPosition);
        EXPECT_TRUE(m.targetPosition - k >= 1024 || m.length <= m.targetPosition - k);
        EXPECT_TRUE(std::equal(pair.target.begin() + m.targetPosition, pair.target.begin() + end,
                               pair.target.begin() + k));
      }
    }
  }
}

TEST(SimpleDeltaEncoder, DifferenceInsertsFallBackToLiteralWhereNothingCanBeRead) {
  const Bytes source = bytesOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const Bytes target = bytesOf("abcdefghijklmnopqrstuvwxyz0123456789");  // no copies at all
  // Chunks of 4 against reference 0, 4, ..., 32: six lie in the source, the
  // seventh (24..27) would straddle its end, and the last two lie in output
  // already written, usable only when the delta reaches into the output.
  const InsertMode D = InsertMode::Difference, L = InsertMode::Literal;
  struct Case {
    bool reachIntoOutput;
    std::vector<InsertMode> modes;
  };
  const Case cases[] = {
      {true, {D, D, D, D, D, D, L, D, D}},
      {false, {D, D, D, D, D, D, L, L, L}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reachIntoOutput);
    EncodeOptions options;
    options.insertMode = InsertMode::Difference;
    options.blockSize = 4;
    options.reachIntoOutput = c.reachIntoOutput;
    const std::vector<DeltaCommand> commands = chooseCommands(source, target, {}, options);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<InsertCommand>(commands[0]).chunkModes, c.modes);

    const EncodedDelta delta = writeDelta(source, commands, paramsFor(options));
    EXPECT_EQ(delta.output, target);
    EXPECT_EQ(part(delta.streams.insertBytes, 0, 4), (Bytes{0x20, 0x20, 0x20, 0x20}));
    const auto decoded = referenceDecode(source, delta.streams, delta.tailPeriod, delta.deltaFlags,
                                         delta.blockSize, static_cast<uint32_t>(target.size()));
    EXPECT_EQ(decoded.output, target);
  }
}

TEST(SimpleDeltaEncoder, UpdateRecordChainsEveryVersionToTheNewOne) {
  const Bytes v1 = noise(6000, 7);
  const Bytes v2 = concat({part(v1, 0, 3000), bytesOf("second"), part(v1, 3000, 3000)});
  const Bytes v3 = concat({bytesOf("third"), v2});
  const Bytes newVersion = concat({part(v3, 0, 4000), noise(100, 8)});
  const UpdateRecord record = makeUpdateRecord("APP\\MAIN.EXE", {v1, v2, v3}, newVersion);

  EXPECT_EQ(record.fileName, "APP\\MAIN.EXE");
  EXPECT_EQ(record.newSize, newVersion.size());
  EXPECT_EQ(record.newCrc, rawCrc(newVersion));
  ASSERT_EQ(record.candidates.size(), 3u);
  const std::vector<Bytes> versions{v1, v2, v3, newVersion};
  for (size_t start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    EXPECT_EQ(record.candidates[start].sourceSize, versions[start].size());
    EXPECT_EQ(record.candidates[start].sourceCrc, rawCrc(versions[start]));
    EXPECT_TRUE(record.candidates[start].candidateName.empty());
    // As the applier does: from the version found on disk, every later delta.
    Bytes current = versions[start];
    for (size_t i = start; i < 3; ++i) {
      const SourceCandidate& c = record.candidates[i];
      const uint32_t length = i + 1 < 3 ? record.candidates[i + 1].sourceSize : record.newSize;
      const auto step = referenceDecode(current, c.streams, c.tailPeriod, c.deltaFlags, c.blockSize, length);
      ASSERT_EQ(step.code, 0);
      current = step.output;
    }
    EXPECT_EQ(rawCrc(current), record.newCrc);
    EXPECT_EQ(current.size(), record.newSize);
  }
}

TEST(SimpleDeltaEncoder, UpdateRecordWithRegionsTakesEveryChecksumOutsideItsRegion) {
  const Bytes v1 = noise(3000, 9);
  const Bytes v2 = concat({part(v1, 0, 1000), noise(10, 10), part(v1, 1000, 2000)});
  const Bytes newVersion = concat({v2, bytesOf("tail")});
  const RecordRegions regions{{100, 8}, {{0, 16}, {2990, 100}}};
  const UpdateRecord record = makeUpdateRecord("F.BIN", {v1, v2}, newVersion, regions);

  EXPECT_EQ(record.updateFlags & kUpdateHasRegions, kUpdateHasRegions);
  EXPECT_EQ(record.newRegion.start, 100u);
  EXPECT_EQ(record.newCrc, rawCrcExcluding(newVersion, 100, 8));
  EXPECT_NE(record.newCrc, rawCrc(newVersion));
  ASSERT_EQ(record.candidates.size(), 2u);
  EXPECT_EQ(record.candidates[0].sourceCrc, rawCrc(part(v1, 16, 2984)));
  EXPECT_EQ(record.candidates[1].sourceRegion.start, 2990u);
  EXPECT_EQ(record.candidates[1].sourceCrc, rawCrc(part(v2, 0, 2990)));
  // The deltas are those of the record without regions.
  const UpdateRecord plain = makeUpdateRecord("F.BIN", {v1, v2}, newVersion);
  EXPECT_EQ(record.candidates[0].streams.numberBytes, plain.candidates[0].streams.numberBytes);

  EXPECT_THROW(makeUpdateRecord("F.BIN", {v1, v2}, newVersion, RecordRegions{{}, {{}}}), std::invalid_argument);
}

}  // namespace
}  // namespace ql::builder
