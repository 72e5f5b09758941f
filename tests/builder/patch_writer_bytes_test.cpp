// Byte order, counted names and the raw CRC convention: the primitives every
// other layout of the writer is built from.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "format/bytes.h"
#include "engine/crc32.h"
#include "format/crc.h"
#include "support/byte_patterns.h"

namespace ql::builder {
namespace {

// The three values land at offsets 0, 1 and 3 for seven bytes in all, so the patches below also
// work at odd offsets.
TEST(PatchWriterBytes, IntegersAreLittleEndianAndPatchableInPlace) {
  Bytes out;
  appendU8(out, 0xAB);
  appendU16(out, 0x1234);
  appendU32(out, 0x3E7F8443);
  EXPECT_EQ(out, (Bytes{0xAB, 0x34, 0x12, 0x43, 0x84, 0x7F, 0x3E}));

  patchU16(out, 1, 0xBEEF);
  patchU32(out, 3, 0x01020304);
  EXPECT_EQ(out, (Bytes{0xAB, 0xEF, 0xBE, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(readU16(out, 1), 0xBEEF);
  EXPECT_EQ(readU32(out, 3), 0x01020304u);

  // The bound covers the full width, not just the start: four bytes at 4 would need offset 7, one
  // past the end, and so would two bytes at 6.
  EXPECT_THROW(patchU32(out, 4, 0), std::out_of_range);
  EXPECT_THROW(readU16(out, 6), std::out_of_range);
}

TEST(PatchWriterBytes, CountedNameIsLengthByteThenBytesUpTo255) {
  struct Case {
    std::string name;
    Bytes expected;
  };
  const Case cases[] = {
      {"", {0x00}},
      {"A\\B.DAT", {0x07, 'A', '\\', 'B', '.', 'D', 'A', 'T'}},
      {std::string("AB\0xyz", 6), {0x06, 'A', 'B', 0x00, 'x', 'y', 'z'}},
  };
  for (const Case& c : cases) {
    Bytes out;
    appendCountedName(out, c.name);
    EXPECT_EQ(out, c.expected) << c.name;
  }

  // 255 is the largest length one byte can hold, giving 1 + 255 = 256 bytes.
  Bytes longest;
  appendCountedName(longest, std::string(255, 'N'));
  ASSERT_EQ(longest.size(), 256u);
  EXPECT_EQ(longest[0], 255);

  // A length of 256 would wrap to 0 in the length byte. The refusal must come before the first
  // append, so the buffer keeps its one byte.
  Bytes untouched{0x11};
  EXPECT_THROW(appendCountedName(untouched, std::string(256, 'N')), std::invalid_argument);
  EXPECT_EQ(untouched, Bytes{0x11});
}

// The writer's CRC is the applier's raw register (whose known values
// tests/engine/crc32_test.cpp holds), over buffers of any size.
TEST(PatchWriterCrc, IsTheAppliersRegister) {
  for (size_t size : {size_t{0}, size_t{3}, size_t{1024}, size_t{70000}}) {
    const Bytes bytes = testsupport::patternBytes(size);
    EXPECT_EQ(rawCrc(bytes), crcUpdate(bytes.data(), static_cast<int32_t>(size), kCrcStart)) << size;
  }
}

// With no final inversion, the result of one piece is directly the start value for the next; 1024
// + 1 bytes must equal one pass over 1025.
TEST(PatchWriterCrc, UpdateContinuesARegisterAcrossPieces) {
  Bytes data(1025);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t first = rawCrcUpdate(kCrcStart, data.data(), 1024);
  EXPECT_EQ(rawCrcUpdate(first, data.data() + 1024, 1), rawCrc(data));
  // Zero bytes must hand the register back unchanged.
  EXPECT_EQ(rawCrcUpdate(0x12345678, data.data(), 0), 0x12345678u);
}

TEST(PatchWriterCrc, ExcludedRegionLeavesItsBytesOut) {
  const Bytes file = bytesOf("HEADER--STAMP--BODY");
  const auto crcOf = [](std::string_view s) { return rawCrc(bytesOf(s)); };
  struct Case {
    uint32_t start;
    uint32_t length;
    uint32_t expected;
  };
  // Offsets in the text: HEADER is 0 to 5, STAMP 8 to 12, BODY 15 to 18. Start 6 with length 9
  // thus drops "--STAMP--".
  const Case cases[] = {
      {0, 0, rawCrc(file)},             // nothing excluded
      {7, 0, rawCrc(file)},             // length 0 excludes nothing, whatever the start
      {6, 9, crcOf("HEADERBODY")},      // the middle skipped, not replaced
      {0, 8, crcOf("STAMP--BODY")},     // region at the start
      {15, 4, crcOf("HEADER--STAMP--")},  // region reaching the end
      {15, 400, crcOf("HEADER--STAMP--")},  // and past it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rawCrcExcluding(file, c.start, c.length), c.expected) << c.start << "+" << c.length;
  }

  // The files differ only in offsets 8 to 12, so excluding those five bytes makes the checksums
  // agree.
  const Bytes otherStamp = bytesOf("HEADER--OTHER--BODY");
  EXPECT_EQ(rawCrcExcluding(file, 8, 5), rawCrcExcluding(otherStamp, 8, 5));
  EXPECT_NE(rawCrc(file), rawCrc(otherStamp));
}

}  // namespace
}  // namespace ql::builder
