// The delta stream writer against the worked stream examples and the
// decoder's rules, each stream checked byte for byte or decoded by the
// independent reference decoder.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "builder/reference_decoder.h"
#include "builder/writer_test_helpers.h"
#include "format/bytes.h"
#include "format/crc.h"
#include "format/delta_stream_writer.h"

namespace ql::builder {
namespace {

using testsupport::referenceDecode;
using testhelpers::params;

// Feeds single commands to the stream writer and compares the streams, the predicted output and
// the refusals with values worked out by hand. Most accepted sequences are then decoded by the
// reference decoder, which must arrive at the writer's prediction, so a wrong expectation and a
// wrong writer cannot easily agree. The tests go from whole examples to number encoding, copies,
// inserts and the raw emitters. Each test builds its own writers; what they share is this
// eight-byte source, in which a letter shows its offset.
const Bytes kAbcdefgh = bytesOf("ABCDEFGH");

// Decodes a finished delta with the reference decoder and checks that it
// produces exactly what the writer predicted.
void expectDecodesToPrediction(std::span<const uint8_t> source, const EncodedDelta& delta) {
  // The decoder is asked for exactly the predicted number of bytes. Source, period, flags and
  // block size must be those the writer was made with, since the streams do not contain them.
  const auto decoded = referenceDecode(source, delta.streams, delta.tailPeriod, delta.deltaFlags, delta.blockSize,
                                       static_cast<uint32_t>(delta.output.size()));
  EXPECT_EQ(decoded.code, 0);
  EXPECT_EQ(decoded.output, delta.output);
  EXPECT_EQ(decoded.crcRegister, delta.outputCrc);
}

TEST(DeltaWriterExamples, LiteralInsertBetweenTwoCopies) {
  DeltaStreamWriter writer(kAbcdefgh, params(190, 0, 20));
  writer.copy(0, 4);
  writer.insert(bytesOf("xy"), InsertMode::Literal);
  writer.copy(4, 4);
  const EncodedDelta delta = writer.finish();

  // Below 256 no number has a second-byte bit, so flagBitsB holds nothing but signs.
  EXPECT_EQ(numberLimitFor(8, 10, 0), 10);
  // Read as length 4, distance 0, tail length 0, then insert count 2, then length 4, distance 0.
  // The second copy has no tail-length byte because the period of 190 is still running.
  EXPECT_EQ(delta.streams.numberBytes, (Bytes{0x04, 0x00, 0x00, 0x02, 0x04, 0x00}));
  // The single chunk is literal, which is written as a 1 bit.
  EXPECT_EQ(delta.streams.flagBitsA, Bytes{0x01});
  // An insert is told from a copy by its sign: the count is written as -2. It is the third number,
  // so bit 2 is set.
  EXPECT_EQ(delta.streams.flagBitsB, Bytes{0x04});
  EXPECT_EQ(delta.streams.insertBytes, bytesOf("xy"));
  EXPECT_TRUE(delta.streams.tailBytes.empty());
  EXPECT_EQ(delta.output, bytesOf("ABCDxyEFGH"));
  EXPECT_EQ(delta.outputCrc, rawCrc(bytesOf("ABCDxyEFGH")));
  EXPECT_EQ(delta.sourceSize, 8u);
  EXPECT_EQ(delta.sourceCrc, rawCrc(kAbcdefgh));
  expectDecodesToPrediction(kAbcdefgh, delta);
}

TEST(DeltaWriterExamples, AddedAndLiteralTails) {
  struct Case {
    uint8_t deltaFlags;
    Bytes tail;
    Bytes output;
  };
  const Case cases[] = {
      {0, bytesOf("E"), bytesOf("ABCEEFGH")},  // 'E' stored as 01 added to the 'D' behind the copy
      {kDeltaLiteralTails, Bytes{0x01}, Bytes{'A', 'B', 'C', 0x01, 'E', 'F', 'G', 'H'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.deltaFlags));
    DeltaStreamWriter writer(kAbcdefgh, params(1, c.deltaFlags, 20));
    writer.copy(0, 3, c.tail);
    writer.copy(4, 4);
    const EncodedDelta delta = writer.finish();

    // Length 3, distance 0, tail length 1, then length 4, distance 1, tail length 0. The distance
    // is 1 because the cursor stands behind the three copied bytes and the tail does not move it.
    EXPECT_EQ(delta.streams.numberBytes, (Bytes{0x03, 0x00, 0x01, 0x04, 0x01, 0x00}));
    EXPECT_TRUE(delta.streams.flagBitsA.empty());
    EXPECT_EQ(delta.streams.flagBitsB, Bytes{0x00});
    EXPECT_TRUE(delta.streams.insertBytes.empty());
    // Both cases store the same byte 01; only the flag decides whether it is added to the source
    // byte or taken as it is.
    EXPECT_EQ(delta.streams.tailBytes, Bytes{0x01});
    EXPECT_EQ(delta.output, c.output);
    expectDecodesToPrediction(kAbcdefgh, delta);
  }
}

TEST(DeltaWriterExamples, NoCommandsGiveEmptyStreams) {
  const EncodedDelta delta = DeltaStreamWriter(kAbcdefgh, params(0, 0, 20)).finish();
  for (int j = 0; j < kStreamCount; ++j) EXPECT_TRUE(delta.streams.stream(j).empty()) << j;
  // The register is kept raw, without a final inversion, so with no output it still has its
  // starting value.
  EXPECT_EQ(delta.outputCrc, 0xFFFFFFFFu);
  EXPECT_TRUE(delta.output.empty());
}

// Numbers only, with `numberLimit` set through the declared length L over an
// empty source, so each case isolates the number encoding.
EncodedDelta numbersOnly(uint32_t numberLimit, std::initializer_list<int32_t> values) {
  DeltaParams p = params(0, 0, 20);
  // With an empty source and no flags the number limit is simply this length.
  p.declaredLength = numberLimit;
  DeltaStreamWriter writer({}, p);
  for (int32_t v : values) writer.rawNumber(v);
  return writer.finish();
}

TEST(DeltaWriterNumbers, PresentBytesFollowTheNumberLimit) {
  struct Case {
    uint32_t numberLimit;
    int32_t value;
    Bytes numberBytes;
    Bytes flagBitsA;
    Bytes flagBitsB;
  };
  // Limits of 256, 65536 and 2^24 bring in the bits for the second, third and fourth byte. The
  // second-byte bit and the sign go to flagBitsB, the other two to flagBitsA. A higher bit is
  // written only when the byte below it is present, so 0 under the largest limit leaves flagBitsA
  // empty. Bytes are stored lowest first: 300 is 0x012C and becomes 2C 01.
  const Case cases[] = {
      {255, 200, {0xC8}, {}, {0x00}},
      {255, -200, {0xC8}, {}, {0x01}},                        // sign bit only
      {256, 5, {0x05}, {}, {0x00}},                           // second-byte bit 0, sign 0
      {1902, 364, {0x6C, 0x01}, {}, {0x01}},                  // the worked example of the number format
      {65535, -300, {0x2C, 0x01}, {}, {0x03}},                // no third-byte bit below 65536
      {65536, 300, {0x2C, 0x01}, {0x00}, {0x01}},             // third-byte bit read, 0
      {65536, 70000, {0x70, 0x11, 0x01}, {0x01}, {0x01}},     // no fourth-byte bit below 2^24
      {16777216, 70000, {0x70, 0x11, 0x01}, {0x01}, {0x01}},  // fourth-byte bit 0
      {16777216, 0x01020304, {0x04, 0x03, 0x02, 0x01}, {0x03}, {0x01}},
      {16777216, -0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}, {0x03}, {0x03}},
      {16777216, 0, {0x00}, {}, {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.numberLimit << " value " << c.value);
    const EncodedDelta delta = numbersOnly(c.numberLimit, {c.value});
    EXPECT_EQ(delta.streams.numberBytes, c.numberBytes);
    EXPECT_EQ(delta.streams.flagBitsA, c.flagBitsA);
    EXPECT_EQ(delta.streams.flagBitsB, c.flagBitsB);
  }
}

TEST(DeltaWriterNumbers, MagnitudesBeyondTheLimitAreRefused) {
  // What counts is the width the limit allows, not the limit itself: the table above writes 70000
  // under a limit of 65536. Under 255 there is no bit that could announce the second byte of 256.
  EXPECT_THROW(numbersOnly(255, {256}), std::invalid_argument);
  EXPECT_THROW(numbersOnly(65535, {-65536}), std::invalid_argument);
  EXPECT_THROW(numbersOnly(16777215, {16777216}), std::invalid_argument);
}

TEST(DeltaWriterNumbers, BitsArePackedLeastSignificantFirstInCommandOrder) {
  // Sign bits 1 0 1 1 0 0 0 0 | 1 give the bytes 0D 01.
  EXPECT_EQ(numbersOnly(255, {-1, 1, -1, -1, 1, 1, 1, 1, -1}).streams.flagBitsB, (Bytes{0x0D, 0x01}));
  // With limit 256 each number gives its second-byte bit, then its sign bit:
  // 300 -> 1 0, -2 -> 0 1, -513 -> 1 1: bits 1 0 0 1 1 1 = 0x39.
  const EncodedDelta mixed = numbersOnly(1000, {300, -2, -513});
  EXPECT_EQ(mixed.streams.flagBitsB, Bytes{0x39});
  // Only the bytes announced by the bits are stored: 2C 01 for 300, 02 for -2 and 01 02 for -513,
  // whose magnitude is 0x0201.
  EXPECT_EQ(mixed.streams.numberBytes, (Bytes{0x2C, 0x01, 0x02, 0x01, 0x02}));
}

TEST(DeltaWriterNumbers, LimitComesFromSourceSizeAndLength) {
  struct Case {
    uint32_t sourceSize;
    uint32_t length;
    uint8_t deltaFlags;
    int32_t expected;
  };
  // The limit is the larger of source size and length, or their sum when copies may reach into the
  // output, since positions then run through both. The literal-tails flag has no influence.
  const Case cases[] = {
      {8, 10, 0, 10}, {10, 8, 0, 10}, {8, 10, kDeltaReachesOutput, 18}, {200, 100, kDeltaLiteralTails, 200},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numberLimitFor(c.sourceSize, c.length, c.deltaFlags), c.expected);
  }
  // The sum is one more than a signed 32-bit number can hold.
  EXPECT_THROW(numberLimitFor(0x7FFFFFFF, 1, kDeltaReachesOutput), std::invalid_argument);
}

TEST(DeltaWriterCopies, DistanceCountsFromTheEndOfTheLatestCopy) {
  const Bytes source = bytesOf("0123456789");
  DeltaStreamWriter writer(source, params(0, 0, 20));
  writer.copy(4, 2);  // y = 4 from position 0
  writer.copy(0, 2);  // y = 0 - 6
  writer.copy(2, 8);  // y = 2 - 2 = 0: the tail is not counted, there is none
  const EncodedDelta delta = writer.finish();
  // The third byte is the tail length. It comes with the first copy only, because period 0 keeps
  // the other two from owing one.
  EXPECT_EQ(delta.streams.numberBytes, (Bytes{2, 4, 0, 2, 6, 8, 0}));
  EXPECT_EQ(delta.streams.flagBitsB, Bytes{0x08});  // only the sign of -6
  EXPECT_EQ(delta.output, bytesOf("450123456789"));
  expectDecodesToPrediction(source, delta);
}

TEST(DeltaWriterCopies, TailLengthByteIsWrittenWhenTheCounterRunsOut) {
  struct Case {
    uint16_t tailPeriod;
    std::vector<size_t> copiesWithByte;  // 1-based
  };
  const Case cases[] = {
      {1, {1, 2, 3, 4, 5, 6}},
      {3, {1, 4}},
      {190, {1, 191}},
  };
  const Bytes source(400, 'S');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tailPeriod);
    DeltaStreamWriter writer(source, params(c.tailPeriod, kDeltaLiteralTails, 20));
    // Running up to the last listed copy shows that the byte comes back on time; for a period of
    // 190 that takes 191 copies.
    const size_t copies = c.copiesWithByte.back();
    std::vector<size_t> due;
    for (size_t i = 1; i <= copies; ++i) {
      if (writer.tailLengthDue()) due.push_back(i);
      // A changing tail length is only possible on copies that carry the byte.
      const Bytes tail(writer.tailLengthDue() ? i % 3 : writer.tailLength(), 't');
      writer.copy(static_cast<uint32_t>(i), 1, tail);
    }
    EXPECT_EQ(due, c.copiesWithByte);
    const EncodedDelta delta = writer.finish();
    // Lengths and distances are 0 or 1 here and take one byte each, so whatever exceeds two bytes
    // a copy must be tail-length bytes.
    EXPECT_EQ(delta.streams.numberBytes.size(), 2 * copies + c.copiesWithByte.size());
    expectDecodesToPrediction(source, delta);
  }
}

TEST(DeltaWriterCopies, TailLengthCannotChangeBeforeTheCounterRunsOut) {
  DeltaStreamWriter writer(kAbcdefgh, params(2, kDeltaLiteralTails, 20));
  writer.copy(0, 1, bytesOf("t"));
  // A missing tail counts as a change of length too. Neither refused copy uses up the period, so
  // the next one is still the second command.
  EXPECT_THROW(writer.copy(1, 1), std::invalid_argument);
  EXPECT_THROW(writer.copy(1, 1, bytesOf("tt")), std::invalid_argument);
  writer.copy(1, 1, bytesOf("u"));
  writer.copy(2, 1, bytesOf("vv"));  // third copy: due again
  EXPECT_EQ(writer.output(), bytesOf("AtBuCvv"));
  expectDecodesToPrediction(kAbcdefgh, writer.finish());
}

TEST(DeltaWriterCopies, PeriodZeroHoldsATailLengthFor65536Copies) {
  DeltaStreamWriter writer(kAbcdefgh, params(0, kDeltaLiteralTails, 20));
  size_t dueCount = 0;
  // The counter has 16 bits, so a period of 0 wraps and lasts 65536 commands. One copy more than
  // that shows the second tail-length byte.
  for (size_t i = 0; i < 65537; ++i) {
    dueCount += writer.tailLengthDue();
    writer.copy(0, 1);
  }
  EXPECT_EQ(dueCount, 2u);  // copies 1 and 65537
}

TEST(DeltaWriterCopies, ZeroCommandsCountAsCommandsOfThePeriod) {
  {
    DeltaStreamWriter writer(kAbcdefgh, params(2, kDeltaLiteralTails, 20));
    writer.copy(0, 1, bytesOf("t"));
    writer.zero();
    EXPECT_TRUE(writer.tailLengthDue());
    writer.copy(1, 1);
    const EncodedDelta delta = writer.finish();
    // The zero command is the single 0 in the middle; the copy after it again has three numbers,
    // the last being its new tail length 0.
    EXPECT_EQ(delta.streams.numberBytes, (Bytes{1, 0, 1, 0, 1, 0, 0}));
    expectDecodesToPrediction(kAbcdefgh, delta);
  }
  {
    // A leading zero command wraps the counter to 65535: the first copy
    // carries no tail-length byte and keeps tail length 0.
    DeltaStreamWriter writer(kAbcdefgh, params(190, 0, 20));
    writer.zero();
    EXPECT_FALSE(writer.tailLengthDue());
    EXPECT_THROW(writer.copy(0, 2, bytesOf("t")), std::invalid_argument);
    writer.copy(0, 2);
    const EncodedDelta delta = writer.finish();
    // The leading 0 is the zero command, followed by length 2 and distance 0 with no tail-length
    // byte behind them.
    EXPECT_EQ(delta.streams.numberBytes, (Bytes{0, 2, 0}));
    EXPECT_EQ(delta.output, bytesOf("AB"));
    expectDecodesToPrediction(kAbcdefgh, delta);
  }
}

TEST(DeltaWriterCopies, ReadsTheDecoderCannotMakeAreRefused) {
  const Bytes source1000(1000, 's');
  const Bytes source1024(1024, 's');
  struct Step {
    uint32_t position;
    uint32_t length;
  };
  struct Case {
    const char* label;
    const Bytes* source;
    std::vector<Step> setup;  // builds the output first
    Step copy;
    bool accepted;
  };
  // Positions count through the source and then the output, hence the sums. Reads go in chunks of
  // 1024 that must lie wholly in the source or wholly in written output. From 0 in a 1000-byte
  // source the first chunk would cross the end, while with 1024 bytes it ends exactly there and
  // the second chunk reads what the first one wrote.
  const Case cases[] = {
      {"20 from 10 behind the end", &kAbcdefgh, {{0, 8}, {0, 2}}, {8 + 0, 20}, false},
      {"10 from 10 behind the end", &kAbcdefgh, {{0, 8}, {0, 2}}, {8 + 0, 10}, true},
      {"2000 from 1500 behind the end", &source1000, {{0, 1000}, {0, 500}}, {1000 + 0, 2000}, true},
      {"ahead of the output", &kAbcdefgh, {{0, 4}}, {8 + 4, 1}, false},
      {"crosses the source end inside a chunk", &source1000, {}, {0, 1500}, false},
      {"source end on a chunk boundary", &source1024, {}, {0, 2048}, true},
      {"starts past an empty output", &kAbcdefgh, {}, {8, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeltaStreamWriter writer(*c.source, params(0, kDeltaReachesOutput, 20));
    for (const Step& s : c.setup) writer.copy(s.position, s.length);
    // finish() does not close the writer: more commands may follow, and a later finish() covers
    // them as well.
    const EncodedDelta before = writer.finish();
    if (c.accepted) {
      writer.copy(c.copy.position, c.copy.length);
      expectDecodesToPrediction(*c.source, writer.finish());
    } else {
      EXPECT_THROW(writer.copy(c.copy.position, c.copy.length), std::invalid_argument);
      const EncodedDelta after = writer.finish();  // a refused command leaves no trace
      EXPECT_EQ(after.output, before.output);
      EXPECT_EQ(after.streams.numberBytes, before.streams.numberBytes);
    }
  }
}

TEST(DeltaWriterCopies, LongCopyFromTheOutputMayRunIntoWhatItWrites) {
  // 1024 bytes behind the end, each chunk lies in bytes written by the
  // chunk before it, so a 3000-byte copy repeats the pattern.
  Bytes source(1024);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 13);
  DeltaStreamWriter writer(source, params(0, kDeltaReachesOutput, 20));
  writer.copy(0, 1024);
  // The reference is output byte 0, exactly 1024 bytes behind the end. The copy runs in chunks of
  // 1024, 1024 and 952.
  writer.copy(1024, 3000);
  Bytes expected;
  for (size_t i = 0; i < 4024; ++i) expected.push_back(source[i % 1024]);
  EXPECT_EQ(writer.output(), expected);
  expectDecodesToPrediction(source, writer.finish());

  // Closer than 1024 bytes, the first chunk would reach unwritten bytes.
  EXPECT_THROW(writer.copy(1024 + 4000, 30), std::invalid_argument);
}

TEST(DeltaWriterInserts, RunsAreCutIntoChunksByBlockSize) {
  struct Case {
    size_t count;
    std::vector<size_t> chunks;
  };
  // A block is cut off as long as at least two blocks remain, and the last chunk takes the rest.
  // So 39 stays whole, 40 splits evenly and 45 becomes 20 and 25.
  const Case cases[] = {
      {1, {1}}, {10, {10}}, {20, {20}}, {39, {39}}, {40, {20, 20}}, {45, {20, 25}}, {60, {20, 20, 20}},
  };
  Bytes source(100);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(insertChunkSizes(c.count, 20), c.chunks);
    Bytes bytes(c.count);
    // Each byte lies 0x80 above the source byte at the same offset, so a difference chunk decodes
    // correctly only if its reference advances past the chunks before it.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x80 + i);

    // Alternating modes: each chunk's bit lands in flagBitsA in order.
    std::vector<InsertMode> modes;
    uint32_t expectedBits = 0;
    for (size_t k = 0; k < c.chunks.size(); ++k) {
      modes.push_back(k % 2 == 0 ? InsertMode::Literal : InsertMode::Difference);
      // Literal chunks set their bit and difference chunks leave it 0: three chunks give 1 0 1,
      // which is 5.
      if (k % 2 == 0) expectedBits |= 1u << k;
    }
    DeltaStreamWriter writer(source, params(0, 0, 20));
    writer.insert(bytes, modes);
    const EncodedDelta delta = writer.finish();
    EXPECT_EQ(delta.streams.flagBitsA, Bytes{static_cast<uint8_t>(expectedBits)});
    // Both modes store one byte for each output byte; a difference saves no space in this stream.
    EXPECT_EQ(delta.streams.insertBytes.size(), c.count);
    EXPECT_EQ(delta.output, bytes);
    expectDecodesToPrediction(source, delta);
  }
  // 509 is the longest run that stays whole at the largest block size, one byte short of two
  // blocks.
  EXPECT_EQ(insertChunkSizes(509, 255), std::vector<size_t>{509});
  EXPECT_EQ(insertChunkSizes(510, 255), (std::vector<size_t>{255, 255}));
  EXPECT_THROW(insertChunkSizes(1, 0), std::invalid_argument);
}

TEST(DeltaWriterInserts, DifferencesLineUpBehindTheLatestCopyAndItsTail) {
  const Bytes source = bytesOf("ABCDEFGHIJ");
  DeltaStreamWriter writer(source, params(0, kDeltaLiteralTails, 20));
  writer.copy(0, 2, bytesOf("t"));                    // cursor 2, tail length 1
  writer.insert(bytesOf("de"), InsertMode::Difference);  // against "DE" at 2 + 1
  writer.insert(bytesOf("DF"), InsertMode::Difference);  // again from 3: "DE"
  const EncodedDelta delta = writer.finish();
  // "de" less "DE" gives 20 20 and "DF" less "DE" gives 00 01. Inserts do not move the cursor,
  // which is why both start from offset 3.
  EXPECT_EQ(delta.streams.insertBytes, (Bytes{0x20, 0x20, 0x00, 0x01}));
  EXPECT_EQ(delta.streams.flagBitsA, Bytes{0x00});
  EXPECT_EQ(delta.output, bytesOf("ABtdeDF"));
  expectDecodesToPrediction(source, delta);
}

TEST(DeltaWriterInserts, DifferenceChunksMayReadTheOutputTheyFollow) {
  // From an empty source every reference lies in the output: the second
  // chunk differs from the first, which is already written when it is read.
  DeltaStreamWriter writer({}, params(0, kDeltaReachesOutput, 2));
  // With no copy made yet, the reference for later inserts starts at position 0, which is the
  // first output byte because the source is empty.
  writer.insert(bytesOf("ab"), InsertMode::Literal);
  // One chunk of 3 against output bytes 0 to 2, of which only 2 exist.
  EXPECT_THROW(writer.insert(bytesOf("cde"), InsertMode::Difference), std::invalid_argument);
  const InsertMode modes[] = {InsertMode::Literal, InsertMode::Difference};
  // At block size 2 this is two chunks. The first is literal and puts "ab" at output 2 and 3,
  // which the second then needs: "ac" less "ab" is 00 01.
  writer.insert(bytesOf("abac"), modes);  // chunk 2 against output 2..3 = "ab"
  const EncodedDelta delta = writer.finish();
  EXPECT_EQ(delta.output, bytesOf("ababac"));
  EXPECT_EQ(delta.streams.insertBytes, (Bytes{'a', 'b', 'a', 'b', 0x00, 0x01}));
  expectDecodesToPrediction({}, delta);
}

TEST(DeltaWriterInserts, MalformedInsertsAreRefused) {
  DeltaStreamWriter writer(kAbcdefgh, params(0, 0, 4));
  // An insert of no bytes would be written as the number 0, which already stands for the zero
  // command.
  EXPECT_THROW(writer.insert({}, InsertMode::Literal), std::invalid_argument);
  const InsertMode twoModes[] = {InsertMode::Literal, InsertMode::Literal};
  EXPECT_THROW(writer.insert(bytesOf("abc"), twoModes), std::invalid_argument);  // one chunk
  // The nine bytes split into 4 and 5, and the second chunk would read source bytes 4 to 8, one
  // past the end.
  EXPECT_THROW(writer.insert(bytesOf("abcdefghi"), InsertMode::Difference), std::invalid_argument);  // 9 > 8 source
  // A block size of 0 is accepted by the constructor and refused only when an insert has to be cut
  // into chunks.
  DeltaStreamWriter noBlocks(kAbcdefgh, params(0, 0, 0));
  EXPECT_THROW(noBlocks.insert(bytesOf("a"), InsertMode::Literal), std::invalid_argument);
  // None of the refused inserts may have added part of its bytes.
  EXPECT_TRUE(writer.output().empty());
}

// A writer that compares its output with the wanted bytes instead of
// keeping them writes the same streams and CRC, reads of the output
// included, keeps nothing of a refused command, and tells a wanted output
// that differs anywhere, is shorter or is longer.
TEST(DeltaWriterExpected, ComparingTheOutputWritesTheSameDelta) {
  Bytes source(1024);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);
  const std::vector<DeltaCommand> commands = {
      CopyCommand{0, 1024, bytesOf("ab")},
      InsertCommand{bytesOf("literal"), {InsertMode::Literal}},
      CopyCommand{1024, 900, bytesOf("xy")},  // from the output written so far
      InsertCommand{Bytes(40, 9), {InsertMode::Difference}},
      ZeroCommand{},
      CopyCommand{5, 30, bytesOf("xy")},
  };
  const DeltaParams p = params(2, kDeltaReachesOutput, 20);
  const auto write = [&](DeltaStreamWriter& writer) {
    for (size_t k = 0; k < commands.size(); ++k) {
      writer.apply(commands[k]);
      if (k == 2) {
        EXPECT_THROW(writer.copy(1024 + 4000, 30), std::invalid_argument);  // refused, no trace
      }
    }
  };
  DeltaStreamWriter kept(source, p);
  write(kept);
  const EncodedDelta plain = kept.finish();
  expectDecodesToPrediction(source, plain);

  Bytes differs = plain.output;
  differs[1500] ^= 1;
  const Bytes shorter(plain.output.begin(), plain.output.end() - 1);
  Bytes longer = plain.output;
  longer.push_back(0);
  const struct {
    const char* label;
    const Bytes* wanted;
    bool matches;
  } cases[] = {{"same", &plain.output, true},
               {"one byte differs", &differs, false},
               {"shorter", &shorter, false},
               {"longer", &longer, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DeltaStreamWriter compared(source, p);
    compared.expectOutput(*c.wanted);
    write(compared);
    EXPECT_EQ(compared.outputMatches(), c.matches);
    const EncodedDelta delta = compared.release();
    EXPECT_TRUE(delta.output.empty());
    if (!c.matches) continue;
    EXPECT_EQ(delta.outputCrc, plain.outputCrc);
    for (int j = 0; j < kStreamCount; ++j) EXPECT_EQ(delta.streams.stream(j), plain.streams.stream(j)) << j;
  }
}

TEST(DeltaWriterRaw, RawEmittersBypassTheModelInCommandOrder) {
  DeltaParams p = params(0, 0, 20);
  // Above 65535, so that 70000 can be written and third-byte bits appear, but below 2^24, so there
  // are no fourth-byte bits.
  p.declaredLength = 70000;
  DeltaStreamWriter writer({}, p);
  writer.rawNumber(-3);
  writer.rawNumberByte(0xAA);
  // Raw bits share the stream with the bits the numbers produce, so a misplaced one shifts the
  // meaning of the bits after it.
  writer.rawBitA(true);
  writer.rawNumber(70000);
  const EncodedDelta delta = writer.finish();
  EXPECT_EQ(delta.streams.numberBytes, (Bytes{0x03, 0xAA, 0x70, 0x11, 0x01}));
  EXPECT_EQ(delta.streams.flagBitsA, Bytes{0x03});  // raw bit, then the third-byte bit
  EXPECT_EQ(delta.streams.flagBitsB, Bytes{0x06});  // 0 1 (first), 1 0 (second)
  // Raw calls write to the streams alone; the predicted output does not follow them and cannot be
  // used to check a decoder.
  EXPECT_TRUE(delta.output.empty());
}

}  // namespace
}  // namespace ql::builder
