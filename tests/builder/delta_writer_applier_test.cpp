// The writer's streams decoded by the applier's decoder: every delta the
// writer or the encoder produces must rebuild exactly what the writer
// predicted, and malformed streams must fail there as they do in the
// reference decoder.
#include <gtest/gtest.h>

#include <functional>

#include "builder/applier_decoder_bridge.h"
#include "builder/reference_decoder.h"
#include "builder/writer_test_helpers.h"
#include "format/bytes.h"
#include "format/crc.h"
#include "support/simple_delta_encoder.h"
#include "format/delta_stream_writer.h"

namespace ql::builder {
namespace {

using testsupport::applierDecode;
using testsupport::referenceDecode;
using namespace testhelpers;

// Every command kind and every stream in use, across number widths.
struct Scenario {
  const char* label;
  Bytes source;
  DeltaParams params;
  // Called once on a fresh writer made from the source and params above. The order of the calls is
  // the order in which the decoder will meet the commands.
  std::function<void(DeltaStreamWriter&)> commands;
};

// Hand-written command lists that reach every stream and number width.
std::vector<Scenario> scenarios() {
  const Bytes abc = bytesOf("ABCDEFGH");
  // More than 65535 bytes, so that lengths and distances can need a third byte.
  const Bytes big = noise(70000, 11);
  return {
      {"literal insert between copies", abc, params(190, 0, 20),
       [](DeltaStreamWriter& w) {
         w.copy(0, 4);
         w.insert(bytesOf("xy"), InsertMode::Literal);
         w.copy(4, 4);
       }},
      {"added tail", abc, params(1, 0, 20),
       [](DeltaStreamWriter& w) {
         // Tails are added here: 'E' is stored as 01, its difference from the 'D' that follows the
         // copied "ABC". Period 1 lets the next copy drop back to no tail.
         w.copy(0, 3, bytesOf("E"));
         w.copy(4, 4);
       }},
      {"literal tails and zero commands", abc, params(3, kDeltaLiteralTails, 20),
       [](DeltaStreamWriter& w) {
         w.copy(0, 2, bytesOf("t"));
         // The zero command writes no output but uses up one of the three commands that share a
         // tail length.
         w.zero();
         w.copy(3, 2, bytesOf("t"));
         w.copy(6, 2, bytesOf("uu"));  // the fourth command: a new tail length
       }},
      {"three-byte numbers, output copies, difference chunks", big, params(2, kDeltaReachesOutput, 7),
       [](DeltaStreamWriter& w) {
         // Leaves the copy cursor at 68000, so the differences that follow read the source from
         // 68001, behind the one-byte tail.
         w.copy(65000, 3000, Bytes{0x01});
         w.insert(Bytes(50, 0x33), InsertMode::Difference);
         w.copy(70000, 2000, Bytes{0x05});  // from the output, same tail length
         const InsertMode modes[] = {InsertMode::Literal, InsertMode::Difference, InsertMode::Literal};
         // At block size 7 the 21 bytes make exactly three chunks, one for each mode. The middle
         // one takes its differences from the output, because the cursor now stands at 72000, past
         // the 70000 source bytes.
         w.insert(Bytes(21, 0x44), modes);
         // The length 69000 and the distance 10 - 72000 = -71990 both need three bytes, and the
         // second also needs its sign.
         w.copy(10, 69000, Bytes{0x02});
       }},
  };
}

TEST(DeltaWriterApplier, WrittenStreamsRebuildThePredictedOutput) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.label);
    DeltaStreamWriter writer(s.source, s.params);
    s.commands(writer);
    const EncodedDelta delta = writer.finish();
    // Period, flags and block size are not in the streams, so the decoder must be given the
    // writer's own values or it would read the same bytes as other commands.
    const auto decoded = applierDecode(s.source, delta.streams, delta.tailPeriod, delta.deltaFlags,
                                       delta.blockSize, static_cast<uint32_t>(delta.output.size()));
    EXPECT_EQ(decoded.code, 0);
    EXPECT_TRUE(decoded.output == delta.output) << decoded.output.size() << " bytes decoded";
    EXPECT_EQ(decoded.crcRegister, delta.outputCrc);
    // The decoder's own count is checked apart from the file it leaves, which the bridge reads
    // back after closing it.
    EXPECT_EQ(decoded.bytesWritten, delta.output.size());
  }
}

TEST(DeltaWriterApplier, EncodedDeltasRebuildTheirTargets) {
  const Bytes base = noise(30000, 12);
  Bytes edited(base.begin(), base.begin() + 12000);
  appendBytes(edited, bytesOf("a few new bytes"));
  edited.insert(edited.end(), base.begin() + 12100, base.end());
  appendBytes(edited, Bytes(3000, 0));
  struct Pair {
    const char* label;
    Bytes source;
    Bytes target;
  };
  const Pair pairs[] = {
      {"empty", {}, {}},
      {"from nothing", {}, noise(3000, 13)},
      {"to nothing", base, {}},
      {"identical", base, base},
      {"edited", base, edited},
      {"unrelated", noise(500, 14), noise(700, 15)},
  };
  EncodeOptions differences;
  differences.insertMode = InsertMode::Difference;
  differences.blockSize = 9;
  EncodeOptions sourceOnly;
  sourceOnly.reachIntoOutput = false;
  for (const EncodeOptions& options : {EncodeOptions{}, differences, sourceOnly}) {
    for (const Pair& pair : pairs) {
      SCOPED_TRACE(pair.label);
      const EncodedDelta delta = encodeSimpleDelta(pair.source, pair.target, options);
      const auto decoded = applierDecode(pair.source, delta.streams, delta.tailPeriod, delta.deltaFlags,
                                         delta.blockSize, static_cast<uint32_t>(pair.target.size()));
      EXPECT_EQ(decoded.code, 0);
      EXPECT_TRUE(decoded.output == pair.target);
      EXPECT_EQ(decoded.crcRegister, rawCrc(pair.target));
    }
  }
}

TEST(DeltaWriterApplier, MalformedStreamsFailAlikeInBothDecoders) {
  const Bytes abc = bytesOf("ABCDEFGH");
  struct Case {
    const char* label;
    std::function<DeltaStreams()> streams;
    int code;
  };
  const auto written = [&](std::function<void(DeltaStreamWriter&)> commands) {
    // These settings must equal the ones the loop below hands to both decoders; otherwise a case
    // could fail for another reason than the one it names.
    DeltaStreamWriter writer(abc, params(0, kDeltaLiteralTails, 20));
    commands(writer);
    return writer.finish().streams;
  };
  const Case cases[] = {
      {"copy past the source",
       [&] {
         return written([](DeltaStreamWriter& w) {
           // Raw numbers are needed because copy() refuses such a command. They stand for length
           // 9, distance 0 and tail length 0, and the source has only 8 bytes.
           w.rawNumber(9);
           w.rawNumber(0);
           w.rawNumberByte(0);
         });
       },
       39},
      {"insert bytes missing",
       [&] {
         DeltaStreams s = written([](DeltaStreamWriter& w) { w.insert(bytesOf("xyz"), InsertMode::Literal); });
         // The command still announces three bytes, so the decoder runs out of data in the middle
         // of the insert.
         s.insertBytes.pop_back();
         return s;
       },
       1},
      {"tail bytes missing",
       [&] {
         DeltaStreams s = written([](DeltaStreamWriter& w) { w.copy(0, 2, bytesOf("tt")); });
         s.tailBytes.pop_back();
         return s;
       },
       1},
      {"tail-length byte missing",
       [&] {
         return written([](DeltaStreamWriter& w) {
           // Length and distance are there, but the first copy also owes a tail-length byte and
           // the stream ends before it.
           w.rawNumber(2);
           w.rawNumber(0);
         });
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const DeltaStreams streams = c.streams();
    // The declared length of 10 covers what each case asks for, 9 bytes at most, so the length
    // limit is not what stops the decoder.
    const auto applier = applierDecode(abc, streams, 0, kDeltaLiteralTails, 20, 10);
    const auto reference = referenceDecode(abc, streams, 0, kDeltaLiteralTails, 20, 10);
    // Each decoder is held to the fixed code instead of to the other, so a change made to both
    // alike is noticed too.
    EXPECT_EQ(applier.code, c.code);
    EXPECT_EQ(reference.code, c.code);
  }
}

}  // namespace
}  // namespace ql::builder
