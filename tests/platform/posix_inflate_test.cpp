// The POSIX host's one-call inflate of a whole payload: it must leave the
// output exactly as the buffered inflate would (same bytes, length, CRC
// register and position), call anything else Corrupt, and answer
// Unsupported, with the output untouched, wherever it cannot do the work.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix_platform.h"
#include "support/patch_file.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Half noise, half repeated text: a stream with literals, matches and
// several blocks, and a patch file well past the size the cache maps.
Bytes sampleData() {
  Bytes bytes;
  uint32_t state = 12345;
  for (int i = 0; i < 300000; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes.push_back(static_cast<uint8_t>(state >> 24));
  }
  const std::string line = "the same line, over and over again\n";
  while (bytes.size() < 700000) bytes.insert(bytes.end(), line.begin(), line.end());
  return bytes;
}

Bytes rawDeflate(const Bytes& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&stream, data.size()));
  stream.next_in = const_cast<uint8_t*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A stream in parts that need nothing from one another, as the builder's
// joined parts are, and the restarts that say where each later part begins.
struct PartedStream {
  Bytes stream;
  std::vector<InflateRestart> restarts;
};

PartedStream partedDeflate(const Bytes& data, size_t partSize) {
  builder::PackedPayload parted = testsupport::partedDeflate(data, partSize);
  PartedStream out;
  out.stream = std::move(parted.data);
  for (const builder::PartJoin& join : parted.joins) out.restarts.push_back({join.dataOffset, join.containerOffset});
  return out;
}

uint32_t rawCrcRegister(const Bytes& data) {
  return ~static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

Bytes readBack(PosixPlatform& platform, int handle) {
  const int64_t size = platform.fileSize(handle);
  Bytes bytes(static_cast<size_t>(size > 0 ? size : 0));
  EXPECT_TRUE(platform.seekTo(handle, 0));
  for (size_t at = 0; at < bytes.size();) {
    const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(32768, bytes.size() - at));
    const int32_t n = platform.readBytes(handle, bytes.data() + at, chunk);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  return bytes;
}

constexpr uint32_t kLead = 5000;  // program image and header in front of the stream
constexpr uint32_t kBehind = 20;  // tail record and trailer behind it

// One way to call the inflate and what it must answer.
struct InflateCase {
  const char* name;
  int outputLengthDelta;    // the record's length against the real one
  bool damageBlockHeader;   // first block typed 3, which deflate does not know
  bool cutStream;           // only the first half of the stream is there
  WholeInflate want;
};

void PrintTo(const InflateCase& c, std::ostream* out) { *out << c.name; }

class InflateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data = sampleData();
    stream = rawDeflate(data);
  }
  // A patch-like file: lead, the stream, the bytes behind it.
  fs::path writeSource(const Bytes& deflated) {
    Bytes file(kLead, 0x90);
    file.insert(file.end(), deflated.begin(), deflated.end());
    file.insert(file.end(), kBehind, 0x55);
    const fs::path path = scratch.path() / "PATCH.EXE";
    writeBytes(path, file);
    return path;
  }
  int newOutput() {
    return platform.createTemporary((scratch.path() / "ql0").string().c_str());
  }

  testsupport::ScratchDir scratch;
  PosixPlatform platform;
  Bytes data;
  Bytes stream;
};

class PosixInflate : public InflateFixture, public ::testing::WithParamInterface<InflateCase> {};

TEST_P(PosixInflate, InflatesExactlyOrAnswersCorrupt) {
  const InflateCase& c = GetParam();
  Bytes deflated = stream;
  if (c.damageBlockHeader) deflated[0] |= 0x06;
  const fs::path path = writeSource(deflated);
  const int source = platform.openReadOnly(path.c_str());
  const int output = newOutput();
  ASSERT_GE(source, 0);
  ASSERT_GE(output, 0);
  const uint32_t length = static_cast<uint32_t>(c.cutStream ? deflated.size() / 2 : deflated.size() + kBehind);
  uint32_t crc = 0;
  EXPECT_EQ(platform.inflateWhole(source, kLead, length, output,
                                  static_cast<uint32_t>(data.size() + c.outputLengthDelta), InflatePlan{}, &crc),
            c.want);
  if (c.want == WholeInflate::Inflated) {
    EXPECT_EQ(crc, rawCrcRegister(data));
    EXPECT_EQ(platform.filePosition(output), static_cast<int64_t>(data.size()));
    EXPECT_EQ(readBack(platform, output), data);
    // The container is read and written through its handle as usual.
    ASSERT_TRUE(platform.seekTo(output, 10));
    uint8_t some[8];
    ASSERT_EQ(platform.readBytes(output, some, sizeof some), 8);
    EXPECT_TRUE(std::equal(some, some + 8, data.begin() + 10));
  }
  platform.closeHandle(output);
  platform.closeHandle(source);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, PosixInflate,
    ::testing::Values(InflateCase{"whole_stream", 0, false, false, WholeInflate::Inflated},
                      InflateCase{"record_one_byte_longer", 1, false, false, WholeInflate::Corrupt},
                      InflateCase{"record_one_byte_shorter", -1, false, false, WholeInflate::Corrupt},
                      InflateCase{"unknown_block_type", 0, true, false, WholeInflate::Corrupt},
                      InflateCase{"stream_cut_in_half", 0, false, true, WholeInflate::Corrupt}),
    [](const ::testing::TestParamInfo<InflateCase>& info) { return std::string(info.param.name); });

// Where the host cannot do the work it says so and leaves the output as it
// was, so that the buffered inflate starts from an empty file.
TEST_F(PosixInflate, AnswersUnsupportedAndLeavesTheOutputAlone) {
  // A patch file too small for the cache to map.
  const Bytes small(data.begin(), data.begin() + 1000);
  const Bytes smallStream = rawDeflate(small);
  const fs::path smallPath = scratch.path() / "SMALL.EXE";
  writeBytes(smallPath, smallStream);
  const int smallSource = platform.openReadOnly(smallPath.c_str());
  const int source = platform.openReadOnly(writeSource(stream).c_str());
  const int output = newOutput();
  ASSERT_GE(smallSource, 0);
  ASSERT_GE(source, 0);
  ASSERT_GE(output, 0);
  const uint32_t length = static_cast<uint32_t>(stream.size());
  uint32_t crc = 0x1234;
  EXPECT_EQ(platform.inflateWhole(smallSource, 0, static_cast<uint32_t>(smallStream.size()), output,
                                  static_cast<uint32_t>(small.size()), InflatePlan{}, &crc),
            WholeInflate::Unsupported);
  // Bytes beyond the end of the patch file.
  EXPECT_EQ(platform.inflateWhole(source, kLead, length + kBehind + 1, output,
                                  static_cast<uint32_t>(data.size()), InflatePlan{}, &crc),
            WholeInflate::Unsupported);
  // More than any deflate stream of that length can come to.
  EXPECT_EQ(platform.inflateWhole(source, kLead, length, output, 0xFFFFFFF0u, InflatePlan{}, &crc),
            WholeInflate::Unsupported);
  EXPECT_EQ(platform.fileSize(output), 0);
  EXPECT_EQ(crc, 0x1234u);
  // An output that is not empty.
  ASSERT_EQ(platform.writeBytes(output, "x", 1), 1);
  EXPECT_EQ(platform.inflateWhole(source, kLead, length, output, static_cast<uint32_t>(data.size()), InflatePlan{}, &crc),
            WholeInflate::Unsupported);
  EXPECT_EQ(readBack(platform, output), Bytes{'x'});
  platform.closeHandle(output);
  platform.closeHandle(source);
  platform.closeHandle(smallSource);
}

// A patch file cut under the mapping after it was opened: the read of a
// vanished page must not kill the process; the stream comes out Corrupt,
// and later reads of the file come back short, as plain reads do.
TEST_F(PosixInflate, PatchCutUnderTheMappingIsCorrupt) {
  const fs::path path = writeSource(stream);
  const int source = platform.openReadOnly(path.c_str());
  const int output = newOutput();
  ASSERT_GE(source, 0);
  ASSERT_GE(output, 0);
  fs::resize_file(path, kLead + stream.size() / 2);
  uint32_t crc = 0;
  EXPECT_EQ(platform.inflateWhole(source, kLead, static_cast<uint32_t>(stream.size() + kBehind), output,
                                  static_cast<uint32_t>(data.size()), InflatePlan{}, &crc),
            WholeInflate::Corrupt);
  uint8_t buffer[1024];
  ASSERT_TRUE(platform.seekTo(source, kLead + stream.size() / 2 - 100));
  EXPECT_EQ(platform.readBytes(source, buffer, sizeof buffer), 100);
  platform.closeHandle(output);
  platform.closeHandle(source);
}

// A stream the builder made in parts is inflated side by side, and the
// restarts can only ever cost time: wrong ones, or a wrong CRC to check the
// parts against, still give the stream's own bytes, from one piece; a
// damaged part is Corrupt; a cut under the mapping faults on a helper
// thread as safely as on the main one.
struct PartedCase {
  const char* name;
  std::function<void(PartedStream&)> change;
  bool wrongExpectedCrc;
  WholeInflate want;
  bool inParts;  // the parts came out side by side
};

void PrintTo(const PartedCase& c, std::ostream* out) { *out << c.name; }

class PosixPartedInflate : public InflateFixture, public ::testing::WithParamInterface<PartedCase> {};

TEST_P(PosixPartedInflate, PartsComeOutAsTheWholeStream) {
  const PartedCase& c = GetParam();
  PartedStream parted = partedDeflate(data, 64 * 1024);
  ASSERT_GE(parted.restarts.size(), 8u);
  if (c.change) c.change(parted);
  const int source = platform.openReadOnly(writeSource(parted.stream).c_str());
  const int output = newOutput();
  ASSERT_GE(source, 0);
  ASSERT_GE(output, 0);
  InflatePlan plan;
  plan.restarts = parted.restarts.data();
  plan.restartCount = static_cast<uint32_t>(parted.restarts.size());
  plan.expectedCrc = rawCrcRegister(data) ^ (c.wrongExpectedCrc ? 1u : 0u);
  const uint32_t before = PosixPlatform::streamsInflatedInParts();
  uint32_t crc = 0;
  EXPECT_EQ(platform.inflateWhole(source, kLead, static_cast<uint32_t>(parted.stream.size() + kBehind), output,
                                  static_cast<uint32_t>(data.size()), plan, &crc),
            c.want);
  EXPECT_EQ(PosixPlatform::streamsInflatedInParts() - before, c.inParts ? 1u : 0u);
  if (c.want == WholeInflate::Inflated) {
    EXPECT_EQ(crc, rawCrcRegister(data));
    EXPECT_EQ(platform.filePosition(output), static_cast<int64_t>(data.size()));
    EXPECT_EQ(readBack(platform, output), data);
  }
  platform.closeHandle(output);
  platform.closeHandle(source);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PosixPartedInflate,
    ::testing::Values(
        PartedCase{"right_restarts", nullptr, false, WholeInflate::Inflated, true},
        PartedCase{"expected_crc_wrong", nullptr, true, WholeInflate::Inflated, false},
        PartedCase{"restart_a_byte_early",
                   [](PartedStream& p) { p.restarts[3].streamOffset -= 1; }, false, WholeInflate::Inflated, false},
        PartedCase{"restart_output_off",
                   [](PartedStream& p) { p.restarts[5].outputOffset += 100; }, false, WholeInflate::Inflated,
                   false},
        PartedCase{"restarts_out_of_order",
                   [](PartedStream& p) { std::swap(p.restarts[1], p.restarts[2]); }, false,
                   WholeInflate::Inflated, false},
        PartedCase{"restart_beyond_the_stream",
                   [](PartedStream& p) { p.restarts.back().streamOffset = static_cast<uint32_t>(p.stream.size() * 2); },
                   false, WholeInflate::Inflated, false},
        PartedCase{"only_some_restarts", [](PartedStream& p) { p.restarts.resize(2); }, false,
                   WholeInflate::Inflated, true},
        PartedCase{"part_damaged",
                   [](PartedStream& p) { p.stream[p.restarts[4].streamOffset] |= 0x06; }, false,
                   WholeInflate::Corrupt, false}),
    [](const ::testing::TestParamInfo<PartedCase>& info) { return std::string(info.param.name); });

TEST_F(PosixInflate, PartedStreamCutUnderTheMappingIsCorrupt) {
  const PartedStream parted = partedDeflate(data, 64 * 1024);
  const fs::path path = writeSource(parted.stream);
  const int source = platform.openReadOnly(path.c_str());
  const int output = newOutput();
  ASSERT_GE(source, 0);
  ASSERT_GE(output, 0);
  fs::resize_file(path, kLead + parted.stream.size() / 2);
  InflatePlan plan{parted.restarts.data(), static_cast<uint32_t>(parted.restarts.size()), rawCrcRegister(data)};
  uint32_t crc = 0;
  EXPECT_EQ(platform.inflateWhole(source, kLead, static_cast<uint32_t>(parted.stream.size() + kBehind), output,
                                  static_cast<uint32_t>(data.size()), plan, &crc),
            WholeInflate::Corrupt);
  platform.closeHandle(output);
  platform.closeHandle(source);
}

}  // namespace
}  // namespace ql
