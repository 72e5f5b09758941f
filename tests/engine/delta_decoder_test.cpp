#include "engine/delta_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dosfs/file_pool.h"
#include "engine/crc32.h"
#include "platform/posix_platform.h"
#include "support/byte_patterns.h"
#include "support/scratch_dir.h"

// Counts operator new calls while a test asks for it. Only the window around
// one decodeDelta call is counted, since the test framework itself allocates.
// The helpers stay out of line so the optimiser never pairs a free() with an
// operator new it can see.
namespace {

bool gCountAllocations = false;
int gAllocations = 0;

[[gnu::noinline]] void* countedAllocation(std::size_t size) {
  if (gCountAllocations) ++gAllocations;
  return std::malloc(size == 0 ? 1 : size);
}

[[gnu::noinline]] void countedRelease(void* memory) { std::free(memory); }

void* allocationOrThrow(std::size_t size) {
  void* memory = countedAllocation(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
}  // namespace

void* operator new(std::size_t size) { return allocationOrThrow(size); }
void* operator new[](std::size_t size) { return allocationOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return countedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return countedAllocation(size);
}
void operator delete(void* memory) noexcept { countedRelease(memory); }
void operator delete[](void* memory) noexcept { countedRelease(memory); }
void operator delete(void* memory, std::size_t) noexcept { countedRelease(memory); }
void operator delete[](void* memory, std::size_t) noexcept { countedRelease(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  countedRelease(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  countedRelease(memory);
}

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::patternBytes;
using Streams = std::array<Bytes, kStreamCount>;

constexpr int kNumbers = DeltaStreams::kNumberBytes;
constexpr int kBitsA = DeltaStreams::kFlagBitsA;
constexpr int kBitsB = DeltaStreams::kFlagBitsB;
constexpr int kInserts = DeltaStreams::kInsertBytes;
constexpr int kTails = DeltaStreams::kTailBytes;

Bytes text(std::string_view chars) { return Bytes(chars.begin(), chars.end()); }

uint32_t crcOf(const Bytes& bytes) {
  return crcUpdate(bytes.data(), static_cast<int32_t>(bytes.size()), kCrcStart);
}

// What a copy of the reference space means, byte by byte: the source
// followed by the output as it grows.
void modelCopy(const Bytes& source, uint32_t sourceSize, Bytes& output,
               int64_t position, int64_t length) {
  for (int64_t k = 0; k < length; ++k) {
    const int64_t at = position + k;
    output.push_back(at < sourceSize ? source[at] : output[at - sourceSize]);
  }
}

CandidateEntry entryFor(uint32_t sourceSize, uint16_t tailPeriod,
                        uint8_t deltaFlags, uint8_t blockSize) {
  CandidateEntry entry;
  entry.sourceSize = sourceSize;
  entry.tailPeriod = tailPeriod;
  entry.deltaFlags = deltaFlags;
  entry.blockSize = blockSize;
  return entry;
}

// Bits least significant first, as the decoder reads them.
class BitWriter {
 public:
  void put(bool bit) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(1u << (count_ % 8));
    ++count_;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  size_t count_ = 0;
};

struct Copy {
  int32_t length = 0;
  int32_t distance = 0;
  Bytes tail = {};  // must match the tail length in force
  int width = 1;    // bytes per number at least, capped by the limit
};

// Writes the five streams for a list of commands so that tests read as
// commands. It knows the number format and when a tail-length byte is due;
// the chunking of inserts is left to the test, which states one literal bit
// per chunk.
class CommandWriter {
 public:
  CommandWriter(int32_t numberLimit, uint16_t tailPeriod)
      : limit_(numberLimit), tailPeriod_(tailPeriod) {}

  CommandWriter& copy(const Copy& command) {
    number(command.length, command.width);
    number(command.distance, command.width);
    if (tailCounter_ == 0) {
      tailLength_ = command.tail.size();
      streams_[kNumbers].push_back(static_cast<uint8_t>(tailLength_));
      tailCounter_ = tailPeriod_;
    }
    tailCounter_ = static_cast<uint16_t>(tailCounter_ - 1);
    EXPECT_EQ(command.tail.size(), tailLength_) << "tail length in force";
    append(kTails, command.tail);
    return *this;
  }

  CommandWriter& insert(const Bytes& bytes, std::vector<bool> literalChunks) {
    number(-static_cast<int64_t>(bytes.size()), 1);
    append(kInserts, bytes);
    for (bool literal : literalChunks) bitsA_.put(literal);
    return *this;
  }

  CommandWriter& zero() {
    raw(0, false, 1);
    tailCounter_ = static_cast<uint16_t>(tailCounter_ - 1);
    return *this;
  }

  // A number as magnitude and sign, padded to `width` bytes where the limit
  // lets a number have that many.
  CommandWriter& raw(uint32_t magnitude, bool negative, int width) {
    const int most = limit_ > 16777215 ? 4 : limit_ > 65535 ? 3 : limit_ > 255 ? 2 : 1;
    const int needed = magnitude > 0xFFFFFF ? 4 : magnitude > 0xFFFF ? 3 : magnitude > 0xFF ? 2 : 1;
    EXPECT_LE(needed, most) << magnitude << " does not fit the number limit";
    const int bytes = std::min(std::max(width, needed), most);
    Bytes& numbers = streams_[kNumbers];
    numbers.push_back(static_cast<uint8_t>(magnitude));
    if (limit_ > 255) {
      bitsB_.put(bytes >= 2);
      if (bytes >= 2) {
        numbers.push_back(static_cast<uint8_t>(magnitude >> 8));
        if (limit_ > 65535) {
          bitsA_.put(bytes >= 3);
          if (bytes >= 3) {
            numbers.push_back(static_cast<uint8_t>(magnitude >> 16));
            if (limit_ > 16777215) {
              bitsA_.put(bytes >= 4);
              if (bytes >= 4) numbers.push_back(static_cast<uint8_t>(magnitude >> 24));
            }
          }
        }
      }
    }
    bitsB_.put(negative);
    return *this;
  }

  Streams streams() const {
    Streams result = streams_;
    result[kBitsA] = bitsA_.bytes();
    result[kBitsB] = bitsB_.bytes();
    return result;
  }

 private:
  void number(int64_t value, int width) {
    raw(static_cast<uint32_t>(value < 0 ? -value : value), value < 0, width);
  }
  void append(int stream, const Bytes& bytes) {
    streams_[stream].insert(streams_[stream].end(), bytes.begin(), bytes.end());
  }

  int32_t limit_;
  uint16_t tailPeriod_;
  uint16_t tailCounter_ = 0;
  size_t tailLength_ = 0;
  Streams streams_;
  BitWriter bitsA_;
  BitWriter bitsB_;
};

struct RunOptions {
  ExcludedRegion outputRegion = {};
  bool readOnlyOutput = false;               // every write fails
  std::optional<uint32_t> numberBudget = {};  // streamLength 0 if not its size
  int* allocations = nullptr;                 // counts operator new in the call
};

struct Outcome {
  MessageCode code = 0;
  Bytes output;
  DeltaResult result;
};

// The host as the applier has it, noting each read it is told is coming.
class HintRecordingPlatform : public PosixPlatform {
 public:
  void prefetchBytes(int handle, int64_t position) override {
    hints.push_back(position);
    PosixPlatform::prefetchBytes(handle, position);
  }
  std::vector<int64_t> hints;
};

class DeltaDecoderTest : public ::testing::Test {
 protected:
  DeltaDecoderTest() : pool_(platform_) { pool_.resetPool(); }

  fs::path writeSource(const Bytes& content) {
    const fs::path path = scratch_ / (std::to_string(++files_) + ".in");
    testsupport::writeFile(path, content);
    return path;
  }

  Outcome run(const Bytes& source, CandidateEntry entry, uint32_t targetLength,
              const Streams& streams, const RunOptions& options = {}) {
    return run(writeSource(source), entry, targetLength, streams, options);
  }

  // Lays the step out in real files, decodes it and hands back what landed
  // in the output file, with every handle closed again.
  Outcome run(const fs::path& source, CandidateEntry entry, uint32_t targetLength,
              const Streams& streams, const RunOptions& options = {}) {
    for (int j = 0; j < kStreamCount; ++j) {
      entry.streamLength[j] = static_cast<uint32_t>(streams[j].size());
    }
    if (options.numberBudget) entry.streamLength[0] = *options.numberBudget;
    DeltaStep step;
    step.source = open(source);
    const fs::path output = scratch_ / (std::to_string(++files_) + ".out");
    if (options.readOnlyOutput) {
      testsupport::writeFile(output, Bytes{});
      step.output = open(output);
    } else {
      step.output = pool_.createNew(DosString(output.string()));
    }
    EXPECT_NE(step.output, 0);
    for (int j = 0; j < kStreamCount; ++j) {
      step.streams.file[j] = open(writeSource(streams[j]));
    }
    step.candidate = &entry;
    step.targetLength = targetLength;
    step.outputRegion = options.outputRegion;

    Outcome outcome;
    gAllocations = 0;
    gCountAllocations = options.allocations != nullptr;
    outcome.code = decodeDelta(pool_, step, outcome.result);
    gCountAllocations = false;
    if (options.allocations != nullptr) *options.allocations = gAllocations;

    pool_.closeFile(step.source);
    pool_.closeFile(step.output);
    for (FileHandle handle : step.streams.file) pool_.closeFile(handle);
    outcome.output = testsupport::readFile(output);
    return outcome;
  }

  FileHandle open(const fs::path& path) {
    const FileHandle handle = pool_.openExisting(DosString(path.string()));
    EXPECT_NE(handle, 0) << path;
    return handle;
  }

  // Success means the output is exactly `expected` and the register and
  // count describe exactly those bytes.
  static void expectRebuilt(const Outcome& outcome, const Bytes& expected) {
    EXPECT_EQ(outcome.code, msg::Ok);
    EXPECT_EQ(outcome.output, expected);
    EXPECT_EQ(outcome.result.bytesWritten, expected.size());
    EXPECT_EQ(outcome.result.crcRegister, crcOf(expected));
  }

  testsupport::ScratchDir scratch_;
  HintRecordingPlatform platform_;
  FilePool pool_;
  int files_ = 0;
};

// The literal streams of the documented examples, byte for byte.
TEST_F(DeltaDecoderTest, WorkedExamples) {
  struct Case {
    const char* name;
    uint32_t targetLength;
    uint16_t tailPeriod;
    uint8_t deltaFlags;
    Streams streams;
    Bytes expected;
  };
  const Case cases[] = {
      {"literal insert between two copies", 10, 190, 0,
       {Bytes{0x04, 0x00, 0x00, 0x02, 0x04, 0x00}, Bytes{0x01}, Bytes{0x04},
        text("xy"), Bytes{}},
       text("ABCDxyEFGH")},
      {"added tail", 8, 1, 0,
       {Bytes{0x03, 0x00, 0x01, 0x04, 0x01, 0x00}, Bytes{}, Bytes{0x00}, Bytes{},
        Bytes{0x01}},
       text("ABCEEFGH")},
      {"literal tail", 8, 1, kDeltaLiteralTails,
       {Bytes{0x03, 0x00, 0x01, 0x04, 0x01, 0x00}, Bytes{}, Bytes{0x00}, Bytes{},
        Bytes{0x01}},
       text("ABC\x01" "EFGH")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CandidateEntry entry = entryFor(8, c.tailPeriod, c.deltaFlags, 20);
    expectRebuilt(run(text("ABCDEFGH"), entry, c.targetLength, c.streams), c.expected);
  }
}

TEST_F(DeltaDecoderTest, NumberBudgetDecidesHowManyCommandsRun) {
  const Bytes source = text("ABCDEFGH");
  const Streams twoCopies = {Bytes{0x03, 0x00, 0x00, 0x02, 0x01}, Bytes{},
                             Bytes{0x00}, Bytes{}, Bytes{}};
  struct Case {
    const char* name;
    Streams streams;
    std::optional<uint32_t> budget;
    Bytes expected;
  };
  const Case cases[] = {
      {"empty numberBytes", Streams{}, std::nullopt, Bytes{}},
      {"budget 0 ignores the stream", twoCopies, 0u, Bytes{}},
      {"budget of 2^31 and up is negative", twoCopies, 0x80000000u, Bytes{}},
      {"budget ends after the first command", twoCopies, 3u, text("ABC")},
      {"whole budget", twoCopies, std::nullopt, text("ABCEF")},
      // Missing bytes read as 0, zero commands, and still use the budget up.
      {"budget beyond the stream", twoCopies, 9u, text("ABCEF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.numberBudget = c.budget;
    expectRebuilt(run(source, entryFor(8, 0, 0, 20), 8, c.streams, options),
                  c.expected);
  }
  const Outcome empty = run(source, entryFor(8, 0, 0, 20), 8, Streams{});
  EXPECT_EQ(empty.result.crcRegister, 0xFFFFFFFFu);
  EXPECT_EQ(empty.result.bytesWritten, 0u);
}

// Two literal stream layouts of "copy 3 bytes from 0": one for one-byte
// numbers, one where every number carries a second-byte bit. Each reads as
// something else (an insert, which fails) under the other layout, so the
// result shows which limit the decoder worked out.
TEST_F(DeltaDecoderTest, NumberLimitDecidesWhetherSecondBytesExist) {
  const Streams oneByte = {Bytes{0x03, 0x00, 0x00}, Bytes{}, Bytes{0x02},
                           Bytes{}, Bytes{}};
  const Streams secondByteBits = {Bytes{0x03, 0x00, 0x00, 0x00}, Bytes{},
                                  Bytes{0x01}, Bytes{}, Bytes{}};
  struct Case {
    const char* name;
    uint32_t sourceSize;
    uint32_t targetLength;
    uint8_t deltaFlags;
    bool wide;
  };
  const Case cases[] = {
      {"limit S = 255", 255, 0, 0, false},
      {"limit S = 256", 256, 0, 0, true},
      {"limit L = 256", 8, 256, 0, true},
      {"S + L = 255", 8, 247, kDeltaReachesOutput, false},
      {"S + L = 256", 8, 248, kDeltaReachesOutput, true},
      {"larger of S and L = 248", 8, 248, 0, false},
      {"S + L wraps negative", 8, 0x7FFFFFF8u, kDeltaReachesOutput, false},
      {"L of 2^31 is negative in the comparison", 256, 0x80000000u, 0, true},
  };
  const Bytes source = patternBytes(256);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CandidateEntry entry = entryFor(c.sourceSize, 0, c.deltaFlags, 20);
    const Bytes sourcePart(source.begin(), source.begin() + c.sourceSize);
    const Outcome outcome = run(sourcePart, entry, c.targetLength,
                                c.wide ? secondByteBits : oneByte);
    expectRebuilt(outcome, Bytes(source.begin(), source.begin() + 3));
  }
}

// With numberLimit 1902 the number 364 is the bytes 6C 01 and the bits 1
// (second byte) and 0 (sign) in flagBitsB.
TEST_F(DeltaDecoderTest, TwoByteNumberLayout) {
  const Bytes source = patternBytes(1902);
  const Streams streams = {Bytes{0x6C, 0x01, 0x00, 0x00}, Bytes{}, Bytes{0x01},
                           Bytes{}, Bytes{}};
  expectRebuilt(run(source, entryFor(1902, 0, 0, 20), 0, streams),
                Bytes(source.begin(), source.begin() + 364));
}

// Padded numbers put every flag bit the limit allows into the streams, and a
// literal insert puts a 1 into flagBitsA behind them, so a decoder that puts
// a threshold one off reads the streams out of step.
TEST_F(DeltaDecoderTest, NumberLimitThresholdsForLongerNumbers) {
  struct Case {
    const char* name;
    uint32_t targetLength;
    uint8_t deltaFlags;
    int32_t numberLimit;
  };
  const uint32_t sourceSize = 1100;
  const Case cases[] = {
      {"65535", 65535, 0, 65535},
      {"65536", 65536, 0, 65536},
      {"S + L = 65536", 65536 - sourceSize, kDeltaReachesOutput, 65536},
      {"S + L = 65535", 65535 - sourceSize, kDeltaReachesOutput, 65535},
      {"16777215", 16777215, 0, 16777215},
      {"16777216", 16777216, 0, 16777216},
  };
  const Bytes source = patternBytes(sourceSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Streams streams = CommandWriter(c.numberLimit, 0)
                                .copy({.length = 260, .distance = 0, .width = 4})
                                .copy({.length = 5, .distance = -200, .width = 4})
                                .insert(text("xy"), {true})
                                .streams();
    Bytes expected(source.begin(), source.begin() + 260);
    modelCopy(source, sourceSize, expected, 60, 5);
    expected.insert(expected.end(), {'x', 'y'});
    expectRebuilt(run(source, entryFor(sourceSize, 0, c.deltaFlags, 20),
                      c.targetLength, streams),
                  expected);
  }
}

// A sparse source of 16 MiB puts numbers of every length into one delta:
// distances of four, three, two and one bytes.
TEST_F(DeltaDecoderTest, NumbersOfOneToFourBytes) {
  const uint32_t sourceSize = 0x01000010;
  const fs::path source = writeSource(Bytes{});
  fs::resize_file(source, sourceSize);
  const std::pair<uint32_t, uint8_t> markers[] = {
      {0x01000005, 'a'}, {0x01000006, 'b'}, {0x100, 'c'}, {0x1234, 'd'}, {0x123A, 'e'}};
  {
    std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
    for (const auto& [at, byte] : markers) {
      file.seekp(at);
      file.put(static_cast<char>(byte));
    }
  }
  const Streams streams = CommandWriter(sourceSize, 0)
                              .copy({.length = 2, .distance = 0x01000005})
                              .copy({.length = 1, .distance = -(0x01000007 - 0x100)})
                              .copy({.length = 1, .distance = 0x1234 - 0x101})
                              .copy({.length = 1, .distance = 5})
                              .streams();
  // length and distance bytes of each copy, and the first copy's tail length
  EXPECT_EQ(streams[kNumbers].size(), (1u + 4 + 1) + (1 + 3) + (1 + 2) + (1 + 1));
  expectRebuilt(run(source, entryFor(sourceSize, 0, 0, 20), 5, streams), text("abcde"));
}

// A zero command, whatever its sign bit, lowers tailCounter from 0 to 65535,
// so the copy after it reads no tail-length byte (there is none to read).
TEST_F(DeltaDecoderTest, ZeroCommandsLowerTheTailCounter) {
  const Bytes source = text("ABCDEFGH");
  const uint8_t signBits[] = {0x00, 0x01};
  for (uint8_t bits : signBits) {
    SCOPED_TRACE("sign bits " + std::to_string(bits));
    const Streams streams = {Bytes{0x00, 0x03, 0x00}, Bytes{}, Bytes{bits},
                             Bytes{}, Bytes{}};
    expectRebuilt(run(source, entryFor(8, 1, 0, 20), 8, streams), text("ABC"));
  }
}

// Copies of one byte with a literal tail 0xEE. The probe copy either reads
// a new tail length (0: no tail) or keeps the tail of the copies before it.
TEST_F(DeltaDecoderTest, TailLengthIsSharedForTailPeriodCommands) {
  struct Case {
    uint16_t tailPeriod;
    int copiesBefore;
    int zerosBefore;
    bool probeReadsLength;
  };
  const Case cases[] = {
      {1, 1, 0, true},
      {2, 1, 0, false},
      {2, 1, 1, true},  // a zero command counts as a command of the period
      {190, 189, 0, false},  // probe is copy 190
      {190, 190, 0, true},   // probe is copy 191
      {0, 1, 65534, false},  // period 0 behaves as 65536
      {0, 1, 65535, true},
      {65535, 1, 65533, false},
      {65535, 1, 65534, true},
  };
  const Bytes source = patternBytes(255);
  for (const Case& c : cases) {
    SCOPED_TRACE("period " + std::to_string(c.tailPeriod) + ", " +
                 std::to_string(c.copiesBefore) + " copies, " +
                 std::to_string(c.zerosBefore) + " zeros");
    Streams streams;
    Bytes expected;
    for (int k = 0; k < c.copiesBefore; ++k) {
      streams[kNumbers].insert(streams[kNumbers].end(), {0x01, 0x00});
      if (k == 0) streams[kNumbers].push_back(0x01);
      streams[kTails].push_back(0xEE);
      expected.insert(expected.end(), {source[k], 0xEE});
    }
    streams[kNumbers].insert(streams[kNumbers].end(), c.zerosBefore, 0x00);
    streams[kNumbers].insert(streams[kNumbers].end(), {0x01, 0x00});
    expected.push_back(source[c.copiesBefore]);
    if (c.probeReadsLength) {
      streams[kNumbers].push_back(0x00);
    } else {
      streams[kTails].push_back(0xEE);
      expected.push_back(0xEE);
    }
    const size_t numbers = 2 * c.copiesBefore + c.zerosBefore + 2;
    streams[kBitsB].assign((numbers + 7) / 8, 0x00);
    expectRebuilt(run(source, entryFor(255, c.tailPeriod, kDeltaLiteralTails, 20),
                      0, streams),
                  expected);
  }
}

// Literal chunks (bit 1) of zero bytes come out as 0x00, difference chunks
// (bit 0) as the source's 0x01, so the output shows where each chunk ends.
TEST_F(DeltaDecoderTest, InsertRunsAreCutIntoBlockSizeChunks) {
  struct Case {
    uint8_t blockSize;
    std::vector<uint32_t> chunks;
  };
  const Case cases[] = {
      {20, {10}},     {20, {20}},      {20, {39}},      {20, {20, 20}},
      {20, {20, 25}}, {20, {20, 20, 20}}, {1, {1, 1, 1}},  {255, {509}},
      {255, {255, 255}},
  };
  const uint32_t sourceSize = 600;
  const Bytes source(sourceSize, 0x01);
  for (const Case& c : cases) {
    uint32_t length = 0;
    std::vector<bool> literal;
    Bytes expected;
    for (uint32_t chunk : c.chunks) {
      length += chunk;
      literal.push_back(literal.size() % 2 == 0);
      expected.insert(expected.end(), chunk, literal.back() ? 0x00 : 0x01);
    }
    SCOPED_TRACE("block " + std::to_string(c.blockSize) + ", run " +
                 std::to_string(length));
    const Streams streams =
        CommandWriter(sourceSize, 0).insert(Bytes(length, 0x00), literal).streams();
    expectRebuilt(run(source, entryFor(sourceSize, 0, 0, c.blockSize), 0, streams),
                  expected);
  }
}

// flagBitsA holds 8 literal bits; the ninth chunk's bit lies past its end
// and must read as 0 (a difference chunk), not as a leftover bit.
TEST_F(DeltaDecoderTest, FlagBitsPastTheEndReadAsZero) {
  const Streams streams = {Bytes{0x09}, Bytes{0xFF}, Bytes{0x01}, Bytes(9, 0x00),
                           Bytes{}};
  Bytes expected(8, 0x00);
  expected.push_back(0x01);
  expectRebuilt(run(Bytes(16, 0x01), entryFor(16, 0, 0, 1), 16, streams), expected);
}

// Difference chunks line up behind the latest copy and its tail; inserts
// move no cursor, so a second insert and the next copy start from there too.
TEST_F(DeltaDecoderTest, InsertsLineUpBehindTheLatestCopyAndTail) {
  const Bytes source = text("ABCDEFGHIJKLMNOP");
  const Streams streams = CommandWriter(16, 1)
                              .copy({.length = 2, .distance = 0, .tail = text("t")})
                              .insert(Bytes{0xFF, 0x00, 0x01}, {false})
                              .insert(Bytes{0x01, 0x01}, {false})
                              .copy({.length = 1, .distance = 0})
                              .streams();
  expectRebuilt(run(source, entryFor(16, 1, kDeltaLiteralTails, 20), 16, streams),
                text("ABtCEGEFC"));
}

TEST_F(DeltaDecoderTest, AddedTailsWrapModulo256) {
  const Streams streams =
      CommandWriter(8, 0).copy({.length = 1, .distance = 0, .tail = Bytes{0xFF, 0x80}}).streams();
  expectRebuilt(run(Bytes{0x10, 0x41, 0x90}, entryFor(3, 0, 0, 20), 3, streams),
                Bytes{0x10, 0x40, 0x10});
}

// Difference chunks of every length around the decoder's sixteen-byte lanes:
// each output byte is its own sum modulo 256, whichever lane or remainder
// it falls in, and no lane carries into its neighbour.
TEST_F(DeltaDecoderTest, DifferenceChunksAddEveryByteModulo256) {
  const uint32_t sourceSize = 600;
  Bytes source(sourceSize);
  for (uint32_t i = 0; i < sourceSize; ++i) source[i] = static_cast<uint8_t>(i * 37 + 11);
  for (uint32_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 255u, 509u}) {
    SCOPED_TRACE("run " + std::to_string(length));
    Bytes differences(length);
    Bytes expected(length);
    for (uint32_t i = 0; i < length; ++i) {
      differences[i] = static_cast<uint8_t>(i * 91 + 200);
      expected[i] = static_cast<uint8_t>(source[i] + differences[i]);
    }
    const Streams streams = CommandWriter(sourceSize, 0).insert(differences, {false}).streams();
    expectRebuilt(run(source, entryFor(sourceSize, 0, 0, 255), 0, streams), expected);
  }
}

// Before each copy the decoder tells the host where the next copy will
// read, looking past inserts and zero commands in what its readers hold;
// the last copy has no next one. The hints change nothing in the output.
// (The leading insert has the literal-bit reader hold its byte already.)
TEST_F(DeltaDecoderTest, EachCopyAnnouncesWhereTheNextCopyReads) {
  Bytes source(5000);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);
  const Streams streams = CommandWriter(5000, 1)
                              .insert(Bytes{0xAA}, {true})
                              .copy({.length = 10, .distance = 100})
                              .insert(Bytes{1, 2, 3}, {false})
                              .zero()
                              .copy({.length = 5, .distance = 2000})
                              .copy({.length = 5, .distance = -1000})
                              .streams();
  Bytes expected{0xAA};
  expected.insert(expected.end(), source.begin() + 100, source.begin() + 110);
  for (int i = 0; i < 3; ++i) expected.push_back(static_cast<uint8_t>(source[110 + i] + i + 1));
  expected.insert(expected.end(), source.begin() + 2110, source.begin() + 2115);
  expected.insert(expected.end(), source.begin() + 1115, source.begin() + 1120);
  expectRebuilt(run(source, entryFor(5000, 1, 0, 20), 0, streams), expected);
  EXPECT_EQ(platform_.hints, (std::vector<int64_t>{2110, 1115}));
}

// After 1500 source bytes are copied, a copy reaches back into the output.
// Each 1024-byte chunk must lie in bytes written before it is read.
TEST_F(DeltaDecoderTest, CopiesFromTheOutputPart) {
  struct Case {
    int32_t back;  // bytes behind the end of the output
    int32_t length;
    MessageCode code;
  };
  const Case cases[] = {
      {10, 20, msg::DiskFull}, {10, 10, msg::Ok},      {1500, 2000, msg::Ok},
      {1024, 3000, msg::Ok},   {1023, 1024, msg::DiskFull}, {1, 1, msg::Ok},
      {0, 1, msg::DiskFull},
  };
  const uint32_t sourceSize = 1500;
  const Bytes source = patternBytes(sourceSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " from " + std::to_string(c.back) + " behind");
    const Streams streams = CommandWriter(sourceSize + 8000, 0)
                                .copy({.length = 1500, .distance = 0})
                                .copy({.length = c.length, .distance = 1500 - c.back})
                                .streams();
    const Outcome outcome =
        run(source, entryFor(sourceSize, 0, kDeltaReachesOutput, 20), 8000, streams);
    Bytes expected = source;
    if (c.code == msg::Ok) {
      modelCopy(source, sourceSize, expected, 2 * sourceSize - c.back, c.length);
      expectRebuilt(outcome, expected);
    } else {
      EXPECT_EQ(outcome.code, c.code);
      EXPECT_EQ(outcome.output, expected);
      EXPECT_EQ(outcome.result.bytesWritten, expected.size());
    }
  }
}

// A read never spans the end of the source part: the run fails at the chunk
// that would, even when the source file itself goes on.
TEST_F(DeltaDecoderTest, CopyRunsAcrossTheEndOfTheSource) {
  struct Case {
    const char* name;
    uint32_t sourceSize;
    size_t sourceFileSize;
    int32_t position;
    int32_t length;
    MessageCode code;
    uint32_t written;
  };
  const Case cases[] = {
      {"S inside the second chunk", 1500, 1500, 0, 2000, msg::DiskFull, 1024},
      {"S inside the first chunk", 1500, 1500, 1400, 200, msg::DiskFull, 0},
      {"file longer than S", 1500, 2000, 0, 2000, msg::DiskFull, 1024},
      {"S on a chunk boundary", 1024, 1024, 0, 2048, msg::Ok, 2048},
      {"run ending at S", 1500, 1500, 0, 1500, msg::Ok, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes source = patternBytes(c.sourceFileSize);
    const Streams streams = CommandWriter(c.sourceSize + 4096, 0)
                                .copy({.length = c.length, .distance = c.position})
                                .streams();
    const Outcome outcome = run(
        source, entryFor(c.sourceSize, 0, kDeltaReachesOutput, 20), 4096, streams);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.result.bytesWritten, c.written);
    Bytes expected;
    modelCopy(source, c.sourceSize, expected, c.position, c.written);
    EXPECT_EQ(outcome.output, expected);
  }
}

// Every way a malformed delta or a full disk ends a step, with the bytes
// that were written before it.
TEST_F(DeltaDecoderTest, FailuresReportTheirCode) {
  auto writer = [] { return CommandWriter(8, 1); };
  auto truncated = [](Streams streams, int stream, size_t size) {
    streams[stream].resize(size);
    return streams;
  };
  struct Case {
    const char* name;
    Streams streams;
    uint8_t blockSize;
    bool readOnlyOutput;
    MessageCode code;
    Bytes written;
  };
  const Case cases[] = {
      {"tail-length byte missing", {Bytes{0x03, 0x00}, Bytes{}, Bytes{0x00}, Bytes{}, Bytes{}},
       20, false, msg::PatchCorrupted, Bytes{}},
      {"tail bytes short",
       truncated(writer().copy({.length = 3, .tail = Bytes{1, 1}}).streams(), kTails, 1),
       20, false, msg::PatchCorrupted, text("ABC")},
      {"insert bytes short",
       truncated(writer().insert(text("xyzzy"), {true}).streams(), kInserts, 3), 20,
       false, msg::PatchCorrupted, Bytes{}},
      {"added tail reference straddles S",
       writer().copy({.length = 1, .distance = 6, .tail = Bytes{1, 1}}).streams(), 20,
       false, msg::PatchCorrupted, text("G")},
      {"added tail reference not yet written",
       writer().copy({.length = 1, .distance = 7, .tail = Bytes{1, 1}}).streams(), 20,
       false, msg::PatchCorrupted, text("H")},
      {"added tail reference from the output",
       writer().copy({.length = 1, .distance = 7, .tail = Bytes{1}}).streams(), 20, false,
       msg::Ok, text("HI")},
      {"difference chunk beyond the space",
       writer().insert(Bytes(10, 0), {false}).streams(), 20, false,
       msg::PatchCorrupted, Bytes{}},
      {"insert with block size 0", writer().insert(text("xy"), {true}).streams(), 0,
       false, msg::PatchCorrupted, Bytes{}},
      {"copy beyond the space", writer().copy({.length = 4, .distance = 100}).streams(),
       20, false, msg::DiskFull, Bytes{}},
      {"copy from a negative position",
       writer().copy({.length = 4, .distance = -1}).streams(), 20, false, msg::DiskFull,
       Bytes{}},
      {"copy to a full disk", writer().copy({.length = 4}).streams(), 20, true,
       msg::DiskFull, Bytes{}},
      {"insert to a full disk", writer().insert(text("xy"), {true}).streams(), 20, true,
       msg::DiskFull, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.readOnlyOutput = c.readOnlyOutput;
    const Outcome outcome =
        run(text("ABCDEFGH"), entryFor(8, 1, 0, c.blockSize), 8, c.streams, options);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.output, c.written);
    EXPECT_EQ(outcome.result.bytesWritten, c.written.size());
    EXPECT_EQ(outcome.result.crcRegister, crcOf(c.written));
  }
}

// Lengths near 2^31 must fail at their first bad chunk rather than grind
// through the run.
TEST_F(DeltaDecoderTest, HugeRunsFailAtOnce) {
  const uint32_t sourceSize = 1500;
  const uint32_t targetLength = 0x40000000;
  const int32_t limit = sourceSize + targetLength;
  struct Case {
    const char* name;
    Streams streams;
    MessageCode code;
    uint32_t written;
  };
  const Case cases[] = {
      {"copy crossing S", CommandWriter(limit, 0).copy({.length = INT32_MAX}).streams(),
       msg::DiskFull, 1024},
      {"copy far outside",
       CommandWriter(limit, 0).copy({.length = INT32_MAX, .distance = 0x7FFFFFF0}).streams(),
       msg::DiskFull, 0},
      {"insert of 2^31 bytes", CommandWriter(limit, 0).raw(0x80000000u, false, 4).streams(),
       msg::PatchCorrupted, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome =
        run(patternBytes(sourceSize), entryFor(sourceSize, 0, kDeltaReachesOutput, 255),
            targetLength, c.streams);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.result.bytesWritten, c.written);
  }
}

// The excluded output bytes are still written and counted, only not hashed;
// here the region spans three separate writes.
TEST_F(DeltaDecoderTest, OutputRegionIsLeftOutOfTheRegister) {
  struct Case {
    ExcludedRegion region;
    std::string_view hashed;
  };
  const Case cases[] = {
      {{0, 0}, "ABCDxyEFGH"},  {{5, 0}, "ABCDxyEFGH"}, {{3, 4}, "ABCFGH"},
      {{0, 10}, ""},           {{8, 100}, "ABCDxyEF"},  {{20, 5}, "ABCDxyEFGH"},
      {{0xFFFFFFFFu, 2}, "ABCDxyEFGH"},
  };
  const Streams streams = {Bytes{0x04, 0x00, 0x00, 0x02, 0x04, 0x00}, Bytes{0x01},
                           Bytes{0x04}, text("xy"), Bytes{}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.region.start) + "+" + std::to_string(c.region.length));
    RunOptions options;
    options.outputRegion = c.region;
    const Outcome outcome =
        run(text("ABCDEFGH"), entryFor(8, 190, 0, 20), 10, streams, options);
    EXPECT_EQ(outcome.code, msg::Ok);
    EXPECT_EQ(outcome.output, text("ABCDxyEFGH"));
    EXPECT_EQ(outcome.result.bytesWritten, 10u);
    EXPECT_EQ(outcome.result.crcRegister, crcOf(text(c.hashed)));
  }
}

TEST_F(DeltaDecoderTest, DecodingAllocatesNothing) {
  const uint32_t sourceSize = 3000;
  const Bytes source = patternBytes(sourceSize);
  CommandWriter writer(sourceSize + 10000, 3);
  writer.copy({.length = 2500, .distance = 0, .tail = Bytes{1, 2}})
      .insert(Bytes(45, 7), {true, false})
      .zero()
      .copy({.length = 1200, .distance = -1000, .tail = Bytes{3, 4}})
      .copy({.length = 2000, .distance = sourceSize - 1500, .tail = Bytes{5, 6}});
  int allocations = -1;
  RunOptions options;
  options.allocations = &allocations;
  const Outcome outcome = run(source, entryFor(sourceSize, 3, kDeltaReachesOutput, 20),
                              10000, writer.streams(), options);
  EXPECT_EQ(outcome.code, msg::Ok);
  EXPECT_EQ(outcome.result.bytesWritten, 2500u + 2 + 45 + 1200 + 2 + 2000 + 2);
  EXPECT_EQ(allocations, 0);
}

// Random streams and parameters: whatever they say, the decoder ends with
// one of its three results and its count and register describe the file.
TEST_F(DeltaDecoderTest, ArbitraryStreamsEndCleanly) {
  std::mt19937 random(20240601);
  auto below = [&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint32_t sourceSize = below(300);
    Bytes source(sourceSize);
    for (uint8_t& byte : source) byte = static_cast<uint8_t>(random());
    Streams streams;
    for (Bytes& stream : streams) {
      stream.resize(below(48));
      for (uint8_t& byte : stream) byte = static_cast<uint8_t>(random());
    }
    const CandidateEntry entry = entryFor(sourceSize, static_cast<uint16_t>(below(4)),
                                          static_cast<uint8_t>(below(256)),
                                          static_cast<uint8_t>(below(256)));
    const Outcome outcome = run(source, entry, below(1000), streams);
    EXPECT_TRUE(outcome.code == msg::Ok || outcome.code == msg::PatchCorrupted ||
                outcome.code == msg::DiskFull)
        << int{outcome.code};
    EXPECT_EQ(outcome.result.bytesWritten, outcome.output.size());
    EXPECT_EQ(outcome.result.crcRegister, crcOf(outcome.output));
  }
}

}  // namespace
}  // namespace ql
