// The container of a patch of ours is inflated by the host in one call
// where the host can; wherever it cannot, or the patch is stored or carries
// no integrity record, the buffered inflate runs. Both ways must end alike:
// the same status, output and tree, for good patches and damaged ones. The
// same holds for a payload packed with LZMA, decoded side by side or part
// by part.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/crc_register.h"
#include "common/integrity_record.h"
#include "common/little_endian.h"
#include "format/lzma_writer.h"
#include "format/payload_writer.h"
#include "reliability/in_process_run.h"
#include "support/byte_patterns.h"
#include "support/patch_file.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using reliability::bytesOf;
using testsupport::Bytes;

// Content that does not compress.
Bytes noise(size_t size) { return testsupport::noise(size, 99); }

// Tells the run that an interrupt arrived while the one call ran.
class InterruptedInsideTheCall : public ScriptedPlatform {
 public:
  WholeInflate inflateWhole(int source, int64_t start, uint32_t length, int output,
                            uint32_t outputLength, const InflatePlan& plan, uint32_t* crc) override {
    const WholeInflate outcome =
        ScriptedPlatform::inflateWhole(source, start, length, output, outputLength, plan, crc);
    arrived_ = true;
    return outcome;
  }
  int pendingInterrupt() override { return arrived_ ? SIGINT : 0; }

 private:
  bool arrived_ = false;
};

// A host that links no payload codec, as the DOS applier is.
class WithoutCodecs : public ScriptedPlatform {
 public:
  PayloadDecoder* payloadDecoder(uint8_t) override { return nullptr; }
};

// A payload and what both ways of inflating it must come to.
struct PayloadCase {
  const char* name;
  bool tagged;
  bool compressed;
  // Replaces the stream the container deflates to (damage).
  std::function<Bytes(const Bytes&)> stream;
  int wantStatus;
  // Deflates the container in parts and says where they meet.
  std::function<builder::PackedPayload(const Bytes&)> parted = nullptr;
  bool wantInParts = false;  // the host inflated the parts side by side
  // A part table that does not hold is refused before the host is asked.
  bool refusedFromTable = false;
};

void PrintTo(const PayloadCase& c, std::ostream* out) { *out << c.name; }

struct RunResult {
  int status = -1;
  std::string output;
  testsupport::TreeSnapshot tree;
  int calls = 0;
  int hostInflates = 0;
  uint32_t inParts = 0;
  int containerWrites = 0;
};

class OneCallInflate : public ::testing::TestWithParam<PayloadCase> {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "TMP");
    testsupport::writeFile(dir / "OLD/KEEP.TXT", "kept");
    before = testsupport::snapshotTree(dir / "OLD");
  }

  fs::path build(const PayloadCase& c) {
    builder::ContainerModel model;
    model.text = bytesOf("One call");
    model.roots.resize(1);
    model.roots[0].records = {builder::makeNewFileRecord("BIG.NEW", noise(200000))};
    builder::PayloadOptions options;
    options.noConfirmation = true;
    options.integrityRecord = c.tagged;
    options.compressed = c.compressed;
    if (c.stream) {
      options.compressor = [&c](std::span<const uint8_t> container) {
        return c.stream(Bytes(container.begin(), container.end()));
      };
    }
    if (c.parted) {
      options.packer = [&c](std::span<const uint8_t> container) {
        return c.parted(Bytes(container.begin(), container.end()));
      };
    }
    return testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  }

  RunResult run(ScriptedPlatform& host, const fs::path& patch) {
    fs::remove_all(dir / "T");
    fs::copy(dir / "OLD", dir / "T", fs::copy_options::recursive);
    host.setEnvironment("TMP", reliability::dosPath(dir / "TMP"));
    RunResult result;
    const uint32_t inPartsBefore = PosixPlatform::streamsInflatedInParts();
    result.status = reliability::runInProcess(host, patch, dir / "T");
    result.inParts = PosixPlatform::streamsInflatedInParts() - inPartsBefore;
    result.output = host.output();
    result.tree = testsupport::snapshotTree(dir / "T");
    result.calls = host.wholeInflateCalls();
    result.hostInflates = host.wholeInflatesDone();
    for (const FileOperationRecord& operation : host.fileOperations()) {
      const std::string path = reliability::slashed(operation.path);
      if (operation.operation == FileOperation::Write && path.ends_with("TMP/ql0")) {
        ++result.containerWrites;
      }
    }
    EXPECT_TRUE(fs::is_empty(dir / "TMP")) << "the container was left behind";
    return result;
  }

  testsupport::ScratchDir dir;
  testsupport::TreeSnapshot before;
};

TEST_P(OneCallInflate, BothWaysEndAlike) {
  const PayloadCase& c = GetParam();
  const fs::path patch = build(c);
  const auto [buffered, oneCall] = testsupport::runWithoutAndWith(
      &ScriptedPlatform::allowWholeInflate, [&](ScriptedPlatform& host) { return run(host, patch); });

  EXPECT_EQ(buffered.status, c.wantStatus) << buffered.output;
  EXPECT_EQ(oneCall.status, c.wantStatus) << oneCall.output;
  EXPECT_EQ(oneCall.output, buffered.output);
  EXPECT_EQ(oneCall.tree, buffered.tree);
  if (c.wantStatus == 0) {
    EXPECT_EQ(oneCall.tree.at("BIG.NEW"), noise(200000));
  } else {
    EXPECT_EQ(oneCall.tree, before);
    EXPECT_NE(oneCall.output.find("Error, patch is corrupted!"), std::string::npos) << oneCall.output;
  }
  // Only a compressed patch of ours whose part table holds is offered to
  // the host; a refusal leaves the work to the buffered inflate, which
  // writes the container chunk by chunk.
  const int offered = c.tagged && c.compressed && !c.refusedFromTable ? 1 : 0;
  EXPECT_EQ(buffered.calls, offered);
  EXPECT_EQ(oneCall.calls, offered);
  EXPECT_EQ(oneCall.hostInflates, offered == 1 && c.wantStatus == 0 ? 1 : 0);
  if (c.wantStatus == 0) {
    EXPECT_GT(buffered.containerWrites, 0);
  }
  EXPECT_EQ(oneCall.containerWrites == 0, offered == 1 || c.refusedFromTable) << oneCall.containerWrites;
  EXPECT_EQ(oneCall.inParts, c.wantInParts ? 1u : 0u);
  EXPECT_EQ(buffered.inParts, 0u);
}

Bytes deflated(const Bytes& container) { return builder::rawDeflate(container); }

// Parts of 64 KiB that need nothing from one another, as the builder's are.
builder::PackedPayload inParts(const Bytes& container) { return testsupport::partedDeflate(container, 64 * 1024); }

// LZMA parts of 64 KiB (the container is some 200 KB of noise, so four).
builder::PackedPayload lzmaParts(const Bytes& container) {
  builder::LzmaSettings settings;
  settings.preset = 1;
  settings.partSize = 64 * 1024;
  return builder::lzmaPackedPayload(container, settings);
}

// The same container in parts with one change made to them.
std::function<builder::PackedPayload(const Bytes&)> lzmaPartsChanged(
    std::function<void(builder::PackedPayload&, size_t containerSize)> change) {
  return [change](const Bytes& container) {
    builder::PackedPayload packed = lzmaParts(container);
    change(packed, container.size());
    return packed;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Lzma, OneCallInflate,
    ::testing::Values(
        PayloadCase{"in_parts", true, true, nullptr, 0, lzmaParts, true},
        PayloadCase{"in_one_part", true, true, nullptr, 0,
                    [](const Bytes& container) { return builder::lzmaPackedPayload(container); }, true},
        PayloadCase{"part_damaged", true, true, nullptr, 1,
                    lzmaPartsChanged([](builder::PackedPayload& p, size_t) { p.data[p.joins[1].dataOffset + 40] ^= 0x10; })},
        PayloadCase{"last_part_cut", true, true, nullptr, 1,
                    lzmaPartsChanged([](builder::PackedPayload& p, size_t) { p.data.resize(p.data.size() - 9); })},
        PayloadCase{"part_starts_a_byte_late", true, true, nullptr, 1,
                    lzmaPartsChanged([](builder::PackedPayload& p, size_t) { p.joins[1].dataOffset += 1; })},
        PayloadCase{"part_output_shifted", true, true, nullptr, 1,
                    lzmaPartsChanged([](builder::PackedPayload& p, size_t) { p.joins[0].containerOffset -= 1; })},
        PayloadCase{"parts_out_of_order", true, true, nullptr, 1,
                    lzmaPartsChanged([](builder::PackedPayload& p, size_t) { std::swap(p.joins[0], p.joins[1]); }),
                    false, true},
        PayloadCase{"part_beyond_the_container", true, true, nullptr, 1,
                    lzmaPartsChanged([](builder::PackedPayload& p, size_t size) {
                      p.joins.back().containerOffset = static_cast<uint32_t>(size);
                    }),
                    false, true},
        PayloadCase{"unknown_properties", true, true, nullptr, 1,
                    lzmaPartsChanged([](builder::PackedPayload& p, size_t) { p.properties[0] = 9 * 5 * 5; })},
        PayloadCase{"lc_lp_too_large", true, true, nullptr, 1,
                    lzmaPartsChanged([](builder::PackedPayload& p, size_t) { p.properties[0] = 4 + 9 * 1; })}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Payloads, OneCallInflate,
    ::testing::Values(
        PayloadCase{"tagged", true, true, nullptr, 0},
        PayloadCase{"tagged_stored", true, false, nullptr, 0},
        PayloadCase{"untagged", false, true, nullptr, 0},
        PayloadCase{"stream_one_byte_longer", true, true,
                    [](const Bytes& container) {
                      Bytes longer = container;
                      longer.push_back('+');
                      return deflated(longer);
                    },
                    1},
        PayloadCase{"stream_one_byte_shorter", true, true,
                    [](const Bytes& container) {
                      return deflated(Bytes(container.begin(), container.end() - 1));
                    },
                    1},
        PayloadCase{"unknown_block_type", true, true,
                    [](const Bytes& container) {
                      Bytes stream = deflated(container);
                      stream[0] |= 0x06;
                      return stream;
                    },
                    1},
        PayloadCase{"stream_cut_in_half", true, true,
                    [](const Bytes& container) {
                      Bytes stream = deflated(container);
                      stream.resize(stream.size() / 2);
                      return stream;
                    },
                    1},
        PayloadCase{"in_parts", true, true, nullptr, 0, inParts, true},
        PayloadCase{"in_parts_joins_wrong", true, true, nullptr, 0,
                    [](const Bytes& container) {
                      builder::PackedPayload parted = inParts(container);
                      for (builder::PartJoin& join : parted.joins) join.dataOffset += 1;
                      return parted;
                    },
                    false},
        PayloadCase{"in_parts_last_damaged", true, true, nullptr, 1,
                    [](const Bytes& container) {
                      builder::PackedPayload parted = inParts(container);
                      parted.data[parted.joins.back().dataOffset] |= 0x06;
                      return parted;
                    },
                    false}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

// A stub without the codec (the DOS applier meeting an LZMA patch) stops
// with message 1 before the introduction; nothing is written, and not even
// the container is made.
TEST_F(OneCallInflate, AnLzmaPatchIsRefusedWhereTheHostHasNoDecoder) {
  PayloadCase lzma{"in_parts", true, true, nullptr, 0, lzmaParts, true};
  const fs::path patch = build(lzma);
  WithoutCodecs host;
  host.allowWholeInflate();
  const RunResult result = run(host, patch);
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_EQ(result.output.find("One call"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Error, patch is corrupted!"), std::string::npos) << result.output;
  EXPECT_EQ(result.calls, 0);
  EXPECT_EQ(result.containerWrites, 0);
  EXPECT_EQ(result.tree, before);
}

// The buffered LZMA loop looks at the interrupt per chunk: one that
// arrives after a few writes of the container ends the run there, before
// the introduction, with nothing changed.
TEST_F(OneCallInflate, InterruptDuringTheBufferedLzmaDecodeEndsTheRun) {
  PayloadCase lzma{"in_parts", true, true, nullptr, 0, lzmaParts, true};
  const fs::path patch = build(lzma);
  ScriptedPlatform counting;
  const int writes = run(counting, patch).containerWrites;
  ASSERT_GT(writes, 4);
  int firstWrite = 0;
  while (!reliability::slashed(counting.fileOperations()[firstWrite].path).ends_with("TMP/ql0") ||
         counting.fileOperations()[firstWrite].operation != FileOperation::Write) {
    ++firstWrite;
  }
  ScriptedPlatform host;
  host.interruptAfter(firstWrite + 2, SIGINT);
  const RunResult result = run(host, patch);
  EXPECT_EQ(result.status, 130) << result.output;
  EXPECT_LT(result.containerWrites, writes);
  EXPECT_EQ(result.output.find("One call"), std::string::npos) << result.output;
  EXPECT_EQ(result.tree, before);
}

// An interrupt that arrives during the one call ends the run as soon as
// the call is back, before the introduction, with nothing changed.
TEST_F(OneCallInflate, InterruptDuringTheCallEndsTheRun) {
  const fs::path patch = build(PayloadCase{"tagged", true, true, nullptr, 0});
  InterruptedInsideTheCall host;
  host.allowWholeInflate();
  const RunResult result = run(host, patch);
  EXPECT_EQ(result.status, 130) << result.output;
  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.output.find("One call"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Interrupted. Nothing was changed."), std::string::npos) << result.output;
  EXPECT_EQ(result.tree, before);
}

// Tells the largest part that the host's LZMA decoder was made ready for,
// which is what its dictionary takes.
class DictionaryWatch : public ScriptedPlatform {
 public:
  PayloadDecoder* payloadDecoder(uint8_t codec) override {
    watched_.inner = ScriptedPlatform::payloadDecoder(codec);
    return watched_.inner == nullptr ? nullptr : &watched_;
  }
  uint32_t largestBegun() const { return watched_.largest; }

 private:
  struct Watched final : PayloadDecoder {
    PayloadDecoder* inner = nullptr;
    uint32_t largest = 0;
    bool begin(const uint8_t* properties, uint32_t largestPart) override {
      largest = std::max(largest, largestPart);
      return inner->begin(properties, largestPart);
    }
    void startPart(uint32_t outputLength) override { inner->startPart(outputLength); }
    DecodeStep decode(const uint8_t* input, uint32_t inputLength, uint32_t& used, uint8_t* output,
                      uint32_t outputRoom, uint32_t& produced) override {
      return inner->decode(input, inputLength, used, output, outputRoom, produced);
    }
    void end() override { inner->end(); }
  };
  Watched watched_;
};

// A payload whose part table claims one part larger than kMaxLzmaPartLength
// (here two real parts, of 12 MiB and 5 MiB, told as one) is refused with 1 from the
// table alone: neither the buffered decoder's dictionary nor the host's
// one call is asked for. The same parts told as two apply.
TEST_F(OneCallInflate, AnLzmaPartLargerThanTheLimitIsRefusedBeforeAnyDecoding) {
  for (const bool joined : {false, true}) {
    builder::ContainerModel model;
    model.text = bytesOf("One call");
    model.roots.resize(1);
    model.roots[0].records = {builder::makeNewFileRecord("ZERO.DAT", Bytes(kMaxLzmaPartLength + (1u << 20), 0))};
    builder::PayloadOptions options;
    options.noConfirmation = true;
    options.integrityRecord = true;
    options.packer = [joined](std::span<const uint8_t> container) {
      builder::LzmaSettings settings;
      settings.partSize = 12u << 20;
      settings.equalPartsUpTo = 0;  // parts of partSize, not equal ones
      builder::PackedPayload packed = builder::lzmaPackedPayload(container, settings);
      EXPECT_EQ(packed.joins.size(), 1u);
      if (joined) packed.joins.clear();
      return packed;
    };
    const fs::path patch = testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
    DictionaryWatch buffered;
    const RunResult bufferedRun = run(buffered, patch);
    DictionaryWatch oneCall;
    oneCall.allowWholeInflate();
    const RunResult oneCallRun = run(oneCall, patch);
    const std::string label = joined ? "one part claimed" : "two parts";
    EXPECT_EQ(bufferedRun.status, joined ? 1 : 0) << label << bufferedRun.output;
    EXPECT_EQ(oneCallRun.status, joined ? 1 : 0) << label << oneCallRun.output;
    EXPECT_LE(buffered.largestBegun(), kMaxLzmaPartLength) << label;
    EXPECT_EQ(oneCallRun.calls, joined ? 0 : 1) << label;
    if (joined) {
      EXPECT_EQ(buffered.largestBegun(), 0u);
      EXPECT_EQ(oneCallRun.tree, before);
      EXPECT_NE(oneCallRun.output.find("Error, patch is corrupted!"), std::string::npos) << oneCallRun.output;
    }
  }
}

// The same patch's record made to claim a container of 3 GiB, which its one
// part would then decode to: refused from the claim, before any decoding.
TEST_F(OneCallInflate, AContainerClaimedBeyondTwoGiBIsRefusedBeforeAnyDecoding) {
  const fs::path patch = build(PayloadCase{"in_one_part", true, true, nullptr, 0,
                                           [](const Bytes& container) { return builder::lzmaPackedPayload(container); }});
  Bytes file = testsupport::readFile(patch);
  const uint32_t payloadLength = littleEndian32(file.data() + file.size() - kPatchTrailerSize);
  uint8_t* record = file.data() + file.size() - payloadLength + kIntegrityBlockOffset;
  putLittleEndian32(record + kIntegrityContainerLengthAt, 3u << 30);
  putLittleEndian32(record + kIntegrityRecordCrcAt, crcRegisterUpdate(kCrcStart, record, kIntegrityRecordCrcAt));
  testsupport::writeFile(patch, file);
  DictionaryWatch buffered;
  const RunResult bufferedRun = run(buffered, patch);
  DictionaryWatch oneCall;
  oneCall.allowWholeInflate();
  const RunResult oneCallRun = run(oneCall, patch);
  EXPECT_EQ(bufferedRun.status, 1) << bufferedRun.output;
  EXPECT_EQ(oneCallRun.status, 1) << oneCallRun.output;
  EXPECT_EQ(buffered.largestBegun(), 0u);
  EXPECT_EQ(oneCallRun.calls, 0);
  EXPECT_EQ(oneCallRun.tree, before);
}

}  // namespace
}  // namespace ql
