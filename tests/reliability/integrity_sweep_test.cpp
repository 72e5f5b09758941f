// A patch made by qlbuild, damaged in every way one flipped bit or a cut can
// damage it. Every damaged patch must either fail before the introduction,
// leaving the tree as it was, or, where the damage hits bytes nobody reads
// (the program image, the header's unread fields, the unused end of the
// integrity record), run exactly as the undamaged patch does. The sweep
// runs over a raw deflate patch and an LZMA one, each twice: through the
// buffered loop, and through the host's one-call decode, which reads the
// patch file where it is mapped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "reliability/in_process_run.h"
#include "support/run_process.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::TreeSnapshot;

constexpr size_t kHeaderSize = 78;
constexpr size_t kTrailerSize = 8;

uint32_t littleEndian32(const Bytes& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
         (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// What one run did: its status, what it printed and the tree it left.
struct Outcome {
  int status = -1;
  std::string output;
  TreeSnapshot tree;
  int hostInflates = 0;  // payloads the host inflated in one call
};

// Whether the host's one-call inflate is let through.
enum class Inflate { Buffered, OneCall };

// The payload's codec (qlbuild --codec) and the way it is decoded.
struct SweepCase {
  const char* codec;
  Inflate inflate;
};

std::string nameOf(const SweepCase& c) {
  return std::string(c.codec) + (c.inflate == Inflate::OneCall ? "_one_call" : "_buffered");
}
void PrintTo(const SweepCase& c, std::ostream* out) { *out << nameOf(c); }

class IntegritySweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "TMP");
    const std::string app(700, 'a');
    testsupport::writeFile(dir / "OLD/APP.EXE", app + "version 1");
    testsupport::writeFile(dir / "OLD/OLD.TXT", "obsolete in version 2");
    testsupport::writeFile(dir / "OLD/KEEP.TXT", "the same in both");
    testsupport::writeFile(dir / "NEW/APP.EXE", app + "version 2, longer");
    fs::permissions(dir / "NEW/APP.EXE", fs::perms(0755));
    testsupport::writeFile(dir / "NEW/KEEP.TXT", "the same in both");
    testsupport::writeFile(dir / "NEW/SUB/NEW.TXT", "new in version 2");
    testsupport::writeFile(dir / "COMMENT.TXT", "Sample update\n");
    const testsupport::RunResult built = testsupport::runProcess(
        QL_BUILDER_PATH, {"--old", "OLD", "--new", "NEW", "--comment", "COMMENT.TXT",
                          "--no-confirmation", "--codec", GetParam().codec, "-o", "UPDATE.EXE"},
        dir.path());
    ASSERT_EQ(built.exitStatus, 0) << built.output << built.errorOutput;
    patch = testsupport::readFile(dir / "UPDATE.EXE");
    original = testsupport::snapshotTree(dir / "OLD");
  }

  // Runs `variant` against a fresh copy of the old tree.
  Outcome run(const Bytes& variant) {
    fs::remove_all(dir / "T");
    fs::copy(dir / "OLD", dir / "T", fs::copy_options::recursive);
    testsupport::writeFile(dir / "V.EXE", variant);
    ScriptedPlatform host;
    host.setEnvironment("TMP", reliability::dosPath(dir / "TMP"));
    if (GetParam().inflate == Inflate::OneCall) host.allowWholeInflate();
    Outcome outcome;
    outcome.status = reliability::runInProcess(host, dir / "V.EXE", dir / "T");
    outcome.output = host.output();
    outcome.tree = testsupport::snapshotTree(dir / "T");
    outcome.hostInflates = host.wholeInflatesDone();
    return outcome;
  }

  // The verdict on one damaged variant; empty when it is acceptable.
  std::string judge(const Outcome& outcome, const Outcome& clean) {
    const bool asClean = outcome.status == clean.status && outcome.tree == clean.tree &&
                         outcome.output == clean.output;
    if (asClean) return "";
    const bool introduced = outcome.output.find("Sample update") != std::string::npos ||
                            outcome.output.find("Checking if") != std::string::npos;
    if (outcome.status == 0) return "succeeded with another outcome:\n" + outcome.output;
    if (introduced) return "failed with " + std::to_string(outcome.status) + " after the introduction:\n" + outcome.output;
    if (outcome.tree != original) return "failed but changed the tree";
    if (!fs::is_empty(dir / "TMP")) return "left a file in TMP";
    return "";
  }

  testsupport::ScratchDir dir;
  Bytes patch;
  TreeSnapshot original;
};

TEST_P(IntegritySweep, EveryFlipAndCutFailsEarlyOrChangesNothing) {
  const Outcome clean = run(patch);
  ASSERT_EQ(clean.status, 0) << clean.output;
  ASSERT_NE(clean.tree, original);
  ASSERT_EQ(clean.hostInflates, GetParam().inflate == Inflate::OneCall ? 1 : 0);

  const size_t payloadLength = littleEndian32(patch, patch.size() - kTrailerSize);
  const size_t header = patch.size() - payloadLength;
  const uint32_t extensionLength = littleEndian32(patch, header + 10 + 20);
  ASSERT_GT(extensionLength, 0u) << "qlbuild writes the execute bits of APP.EXE";
  const size_t damagedFrom = header - extensionLength;

  std::vector<size_t> flipAt;
  // Every byte the applier reads, and some of the program image.
  for (size_t at = damagedFrom; at < patch.size(); ++at) flipAt.push_back(at);
  for (size_t at = 0; at < damagedFrom; at += damagedFrom / 40 + 1) flipAt.push_back(at);

  int failures = 0;
  for (const size_t at : flipAt) {
    for (int bit = 0; bit < 8 && failures < 10; ++bit) {
      Bytes variant = patch;
      variant[at] ^= static_cast<uint8_t>(1 << bit);
      const std::string verdict = judge(run(variant), clean);
      if (!verdict.empty()) {
        ++failures;
        ADD_FAILURE() << "bit " << bit << " of byte " << at << " (header at " << header
                      << "): " << verdict;
      }
    }
  }
  for (size_t length = damagedFrom; length < patch.size() && failures < 10; ++length) {
    const std::string verdict =
        judge(run(Bytes(patch.begin(), patch.begin() + static_cast<long>(length))), clean);
    if (!verdict.empty()) {
      ++failures;
      ADD_FAILURE() << "cut to " << length << " bytes: " << verdict;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Inflates, IntegritySweep,
                         ::testing::Values(SweepCase{"deflate", Inflate::Buffered},
                                           SweepCase{"deflate", Inflate::OneCall},
                                           SweepCase{"lzma", Inflate::Buffered},
                                           SweepCase{"lzma", Inflate::OneCall}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return nameOf(info.param); });

}  // namespace
}  // namespace ql
