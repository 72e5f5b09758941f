/*
 * Checks the CRC-32 register update on bytes in memory, then on whole files, files with an
 * excluded region and byte ranges of a file. Short texts have fixed expected registers, and
 * crcUpdate is compared with a bit-by-bit reference. The file tests then take their expected
 * values from crcUpdate over the same bytes in memory. Registers are compared raw, without the
 * final inversion.
 */
#include "engine/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dosfs/file_pool.h"
#include "platform/posix_platform.h"
#include "support/byte_patterns.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

using testsupport::patternBytes;

using testsupport::Bytes;

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Covers [first, last). Passing one call's result as `reg` to the next chains two ranges as if
// they were adjacent, and equal bounds give `reg` back unchanged.
uint32_t crcOf(const Bytes& bytes, size_t first, size_t last,
               uint32_t reg = kCrcStart) {
  return crcUpdate(bytes.data() + first, static_cast<int32_t>(last - first), reg);
}

uint32_t crcOf(const Bytes& bytes) { return crcOf(bytes, 0, bytes.size()); }

// The textbook byte step, one bit at a time, as an independent reference.
uint32_t bitwiseCrc(const Bytes& bytes, uint32_t reg) {
  for (uint8_t b : bytes) {
    reg ^= b;
    // The lowest bit leaves first; when it is 1, the reflected CRC-32 polynomial is folded into
    // the shifted register.
    for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ ((reg & 1u) ? 0xEDB88320u : 0u);
  }
  return reg;
}

TEST(CrcUpdate, KnownRegistersWithoutFinalInversion) {
  struct Case {
    std::string_view text;
    int32_t count;
    uint32_t start;
    uint32_t expected;
  };
  // A count of zero or below must return the start register untouched, even for INT32_MIN, which
  // would be a huge length if taken as unsigned.
  const Case cases[] = {
      {"", 0, kCrcStart, 0xFFFFFFFFu},
      {"abc", 3, kCrcStart, 0xCADBBE3Du},
      {"123456789", 9, kCrcStart, 0x340BC6D9u},  // complement of 0xCBF43926
      {"abc", 0, 0x12345678u, 0x12345678u},
      {"abc", -1, 0x12345678u, 0x12345678u},
      {"abc", INT32_MIN, kCrcStart, kCrcStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " count " + std::to_string(c.count));
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
    EXPECT_EQ(crcUpdate(bytes, c.count, c.start), c.expected);
  }
}

TEST(CrcUpdate, AgreesWithTheByteStepForAnySplitAndStart) {
  const Bytes bytes = patternBytes(5000);
  const uint32_t starts[] = {kCrcStart, 0u, 0xA5A5A5A5u};
  // Splits 0 and 5000 leave one of the two pieces empty, so an empty update must not disturb the
  // register between them.
  const size_t splits[] = {0, 1, 7, 1024, 1025, 4999, 5000};
  for (uint32_t start : starts) {
    const uint32_t expected = bitwiseCrc(bytes, start);
    for (size_t split : splits) {
      SCOPED_TRACE("split " + std::to_string(split));
      EXPECT_EQ(crcOf(bytes, split, bytes.size(), crcOf(bytes, 0, split, start)),
                expected);
    }
  }
}

class CrcFileTest : public ::testing::Test {
 protected:
  CrcFileTest() : pool_(platform_) { pool_.resetPool(); }
  ~CrcFileTest() override {
    for (FileHandle handle : open_) pool_.closeFile(handle);
  }

  FileHandle openWith(const Bytes& content) {
    // The number of handles opened so far names the file, giving 0.dat, 1.dat and so on. Names
    // stay distinct only because entries are never removed from open_ during a test.
    const auto path = scratch_ / (std::to_string(open_.size()) + ".dat");
    testsupport::writeFile(path, content);
    const FileHandle handle = pool_.openExisting(DosString(path.string()));
    EXPECT_NE(handle, 0);
    open_.push_back(handle);
    return handle;
  }

  testsupport::ScratchDir scratch_;
  PosixPlatform platform_;
  FilePool pool_;
  std::vector<FileHandle> open_;
};

TEST_F(CrcFileTest, WholeFileWithoutRegion) {
  // The sizes sit around 1024-byte chunks: none, part of one, exactly one, one plus a byte, and
  // four plus a byte.
  const Bytes sizes[] = {Bytes{}, textBytes("abc"), patternBytes(1024),
                         patternBytes(1025), patternBytes(4097)};
  for (const Bytes& content : sizes) {
    SCOPED_TRACE("size " + std::to_string(content.size()));
    const FileHandle file = openWith(content);
    EXPECT_EQ(crcFile(pool_, file, 0, 0), crcOf(content));
  }
  // Fixed values again, so that these two checks don't rest on crcUpdate being right.
  EXPECT_EQ(crcFile(pool_, openWith({}), 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(crcFile(pool_, openWith(textBytes("abc")), 0, 0), 0xCADBBE3Du);
}

// Each case names the bytes that must be covered: [0, keepUntil) followed by
// [resumeAt, size).
TEST_F(CrcFileTest, ExcludedRegionLeavesOutExactlyItsBytes) {
  const Bytes content = patternBytes(3000);
  struct Case {
    const char* name;
    uint32_t start;
    uint32_t length;
    size_t keepUntil;
    size_t resumeAt;
  };
  // With start 1000 and length 100, bytes 0 to 999 and 1100 to 2999 are hashed. In the 2^32 row,
  // 10 + 0xFFFFFFFF would wrap to 9 in 32 bits; the region must instead run to the end of the
  // file, leaving just the first 10 bytes.
  const Case cases[] = {
      {"length 0 at start 0 covers all", 0, 0, 3000, 3000},
      {"length 0 ignores the start", 1500, 0, 3000, 3000},
      {"region at the front", 0, 10, 0, 10},
      {"region across a chunk edge", 1000, 100, 1000, 1100},
      {"region ending at the end", 2900, 100, 2900, 3000},
      {"region reaching past the end", 2900, 5000, 2900, 3000},
      {"start plus length passing 2^32", 10, 0xFFFFFFFFu, 10, 3000},
      {"region starting at the end", 3000, 1, 3000, 3000},
      {"whole file excluded", 0, 3000, 0, 3000},
  };
  // One handle serves all the cases, so crcFile must not depend on where the previous call left
  // the cursor.
  const FileHandle file = openWith(content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t expected =
        crcOf(content, c.resumeAt, content.size(), crcOf(content, 0, c.keepUntil));
    EXPECT_EQ(crcFile(pool_, file, c.start, c.length), expected);
  }
}

TEST_F(CrcFileTest, FilesDifferingOnlyInsideTheRegionMatch) {
  Bytes first = patternBytes(2500);
  Bytes second = first;
  for (size_t i = 1200; i < 1300; ++i) second[i] ^= 0x5A;
  const FileHandle a = openWith(first);
  const FileHandle b = openWith(second);
  EXPECT_EQ(crcFile(pool_, a, 1200, 100), crcFile(pool_, b, 1200, 100));
  // A length of 99 excludes bytes 1200 to 1298, so the differing byte 1299 is hashed and the
  // registers part.
  EXPECT_NE(crcFile(pool_, a, 1200, 99), crcFile(pool_, b, 1200, 99));
}

// The first range then runs past the end of the file; the short read must
// count only the bytes that arrived, never what an earlier chunk left in the
// buffer.
TEST_F(CrcFileTest, RegionStartingBeyondTheEndCoversOnlyBytesRead) {
  const Bytes content = patternBytes(1500);
  const FileHandle file = openWith(content);
  EXPECT_EQ(crcFile(pool_, file, 2000, 10), crcOf(content));
  EXPECT_EQ(crcFile(pool_, file, 0x7FFFFFFFu, 1), crcOf(content));
  // Here start plus length would wrap to 0x10 in 32 bits, yet nothing of the file may be left out.
  EXPECT_EQ(crcFile(pool_, file, 0xFFFFFFF0u, 0x20), crcOf(content));
}

TEST_F(CrcFileTest, RegionOfTheFile) {
  const Bytes content = patternBytes(3000);
  struct Case {
    int32_t start;
    int32_t end;
    size_t first;
    size_t last;
  };
  // The end is exclusive: 1000 to 2100 covers 1100 bytes, more than one chunk.
  const Case cases[] = {
      {0, 1025, 0, 1025},      // chunks of 1024 and 1
      {1000, 2100, 1000, 2100},
      {1000, 5000, 1000, 3000},  // runs off the end: bytes actually read
      {5, 5, 0, 0},            // empty
      {10, 3, 0, 0},           // end before start
      {-5, -1, 0, 0},
  };
  // A start other than kCrcStart shows that the caller's register is carried on; the empty ranges
  // must return it as it is.
  const uint32_t seed = 0x0BADF00Du;
  const FileHandle file = openWith(content);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    EXPECT_EQ(crcFileRegion(pool_, file, c.start, c.end, seed),
              crcOf(content, c.first, c.last, seed));
  }
}

}  // namespace
}  // namespace ql
