// Interrupts that arrive inside long work: a checksum over a large file, a
// delta step, a stored file copied out of the container, the inflate of the
// payload, and the very end of the check pass. Each must end the run at the
// next chunk with 128 + the signal, the tree as it was and nothing left over,
// never wait for the work to finish and then go on to replace files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "format/crc.h"
#include "support/simple_delta_encoder.h"
#include "reliability/in_process_run.h"
#include "support/byte_patterns.h"
#include "support/patch_file.h"
#include "support/terminal_run.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using reliability::bytesOf;
using reliability::slashed;
using testsupport::Bytes;

using testsupport::noise;

// A later version: a few bytes changed in the middle and a short tail added,
// so that the two sizes differ and no version passes for another.
Bytes laterVersion(Bytes bytes) {
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i) bytes[i] ^= 0x5A;
  bytes.insert(bytes.end(), 100, 0x42);
  return bytes;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void expectNoLeftovers(const testsupport::ScratchDir& dir) {
  EXPECT_TRUE(fs::is_empty(dir / "TMP")) << "ql files left in TMP";
  for (const auto& entry : fs::recursive_directory_iterator(dir / "APP")) {
    EXPECT_EQ(entry.path().filename().string().find("PATCH"), std::string::npos) << entry.path();
  }
}

constexpr size_t kFileSize = 200 * 1024;

// Where the interrupt arrives: right after the `nth` operation of `kind` on
// a path ending in `pathEnd`; after it, no further such operation may run.
struct LongWorkCase {
  const char* name;
  bool newFile;  // a stored new file instead of an update
  FileOperation kind;
  const char* pathEnd;
  int nth;
};

void PrintTo(const LongWorkCase& c, std::ostream* out) { *out << c.name; }

class InterruptInsideLongWork : public ::testing::TestWithParam<LongWorkCase> {};

TEST_P(InterruptInsideLongWork, EndsAtTheNextChunkWithNothingChanged) {
  const LongWorkCase& c = GetParam();
  testsupport::ScratchDir dir;
  const Bytes old = noise(kFileSize, 7);
  builder::ContainerModel model;
  model.text = bytesOf("Large files");
  model.comment = bytesOf("Interrupts");
  model.roots.resize(1);
  if (c.newFile) {
    model.roots[0].records = {builder::makeNewFileRecord("BIG.NEW", noise(kFileSize, 9))};
  } else {
    model.roots[0].records = {builder::makeUpdateRecord("BIG.DAT", {old}, laterVersion(old))};
  }
  builder::PayloadOptions options;
  options.noConfirmation = true;
  const fs::path patch = testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/BIG.DAT", old);
  const testsupport::TreeSnapshot before = testsupport::snapshotTree(dir / "APP");

  // A clean run, undone, tells where the arrival point is.
  ScriptedPlatform probe;
  probe.setEnvironment("TMP", (dir / "TMP").string());
  ASSERT_EQ(reliability::runInProcess(probe, patch, dir / "APP"), 0) << probe.output();
  const std::vector<FileOperationRecord>& clean = probe.fileOperations();
  int arrival = 0;
  for (int i = 0, seen = 0; i < static_cast<int>(clean.size()) && arrival == 0; ++i) {
    if (clean[i].operation == c.kind && endsWith(slashed(clean[i].path), c.pathEnd) && ++seen == c.nth) {
      arrival = i + 1;
    }
  }
  ASSERT_GT(arrival, 0) << "no such operation in a clean run";
  fs::remove_all(dir / "APP");
  testsupport::writeFile(dir / "APP/BIG.DAT", old);

  ScriptedPlatform host;
  host.setEnvironment("TMP", (dir / "TMP").string());
  host.interruptAfter(arrival, SIGINT);
  EXPECT_EQ(reliability::runInProcess(host, patch, dir / "APP"), 130) << host.output();
  const std::vector<FileOperationRecord>& operations = host.fileOperations();
  for (size_t i = arrival; i < operations.size(); ++i) {
    const FileOperationRecord& operation = operations[i];
    EXPECT_FALSE(operation.operation == c.kind && endsWith(slashed(operation.path), c.pathEnd))
        << "went on after the interrupt: operation " << i + 1 << " on " << operation.path;
    EXPECT_FALSE(operation.operation == FileOperation::Rename && operation.path.find("BACKUP") != std::string::npos)
        << "moved a file after the interrupt: " << operation.path;
  }
  EXPECT_EQ(testsupport::snapshotTree(dir / "APP"), before)
      << testsupport::describeDifferences(before, testsupport::snapshotTree(dir / "APP"));
  expectNoLeftovers(dir);
  EXPECT_NE(host.output().find("Interrupted. Nothing was changed."), std::string::npos) << host.output();
}

INSTANTIATE_TEST_SUITE_P(
    LongWork, InterruptInsideLongWork,
    ::testing::Values(
        // The candidate's checksum reads the file on disk chunk by chunk.
        LongWorkCase{"checksum_of_the_candidate", false, FileOperation::Read, "APP/BIG.DAT", 5},
        // The delta step writes the staged file chunk by chunk.
        LongWorkCase{"delta_step", false, FileOperation::Write, "PATCH0.TMP/BIG.DAT", 5},
        LongWorkCase{"stored_new_file", true, FileOperation::Write, "PATCH0.TMP/BIG.NEW", 5},
        // The container is written chunk by chunk as the payload inflates.
        LongWorkCase{"inflate", true, FileOperation::Write, "TMP/ql0", 5},
        // The staged file of the last record is synced: the check pass has
        // only the End record left to read.
        LongWorkCase{"end_of_the_check_pass", false, FileOperation::Sync, "PATCH0.TMP/BIG.DAT", 1}),
    [](const ::testing::TestParamInfo<LongWorkCase>& info) { return std::string(info.param.name); });

// An Update record for a large file whose new version differs from the old
// in a few bytes: its delta is two copies and one short insert, written
// directly rather than searched for.
builder::UpdateRecord largeUpdate(const std::string& name, const Bytes& old, const Bytes& next) {
  const uint32_t middle = static_cast<uint32_t>(old.size() / 2);
  const uint32_t resume = middle + 16;
  const std::vector<builder::Match> matches = {
      {0, 0, middle}, {resume, resume, static_cast<uint32_t>(old.size()) - resume}};
  const builder::EncodeOptions options;
  const auto commands = builder::chooseCommands(old, next, matches, options);
  builder::UpdateRecord record;
  record.fileName = name;
  record.newSize = static_cast<uint32_t>(next.size());
  record.newCrc = builder::rawCrc(next);
  record.candidates.push_back(builder::toCandidate(builder::writeDelta(old, commands, builder::paramsFor(options))));
  return record;
}

struct BinaryCase {
  const char* name;
  bool largeUpdate;     // else a large stored new file, to make the inflate long
  const char* arrival;  // the output after which SIGINT is sent
  const char* notSeen;  // output that must not appear: the stage after it ran
};

void PrintTo(const BinaryCase& c, std::ostream* out) { *out << c.name; }

class InterruptRealBinary : public ::testing::TestWithParam<BinaryCase> {};

// The real stub on a terminal, as a user would press Ctrl-C.
TEST_P(InterruptRealBinary, CtrlCInLongWorkEndsWith130AndAnUnchangedTree) {
  const BinaryCase& c = GetParam();
  testsupport::ScratchDir dir;
  constexpr size_t kLarge = 32u << 20;
  const Bytes old = noise(kLarge, 3);
  builder::ContainerModel model;
  model.text = bytesOf("Large update");
  model.roots.resize(1);
  builder::PayloadOptions options;
  options.noConfirmation = true;
  options.level = 1;
  if (c.largeUpdate) {
    model.roots[0].records = {largeUpdate("BIG.DAT", old, laterVersion(old))};
  } else {
    // Long runs of equal bytes deflate fast but still take a while to
    // inflate; the notice only shows once the inflate is done.
    Bytes stored(kLarge * 2, 'x');
    model.roots[0].records = {builder::makeNewFileRecord("BIG.NEW", std::move(stored))};
  }
  testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/BIG.DAT", old);
  const testsupport::TreeSnapshot before = testsupport::snapshotTree(dir / "APP");

  bool sent = false;
  bool keyGiven = false;
  const testsupport::TerminalRun run = testsupport::runOnTerminal(
      dir.path(), {"APP"}, [&](const std::string& seen, pid_t child, int terminal) {
        if (!sent && seen.find(c.arrival) != std::string::npos) {
          ASSERT_EQ(kill(child, SIGINT), 0);
          sent = true;
        }
        if (!keyGiven && seen.find("Press any key") != std::string::npos) {
          ASSERT_EQ(write(terminal, " ", 1), 1);
          keyGiven = true;
        }
      });
  ASSERT_TRUE(sent) << run.seen;
  ASSERT_TRUE(WIFEXITED(run.status)) << run.seen;
  EXPECT_EQ(WEXITSTATUS(run.status), 130) << run.seen;
  EXPECT_EQ(run.seen.find(c.notSeen), std::string::npos) << run.seen;
  EXPECT_NE(run.seen.find("Interrupted. Nothing was changed."), std::string::npos) << run.seen;
  EXPECT_TRUE(testsupport::snapshotTree(dir / "APP") == before) << "the tree changed";
  expectNoLeftovers(dir);
}

INSTANTIATE_TEST_SUITE_P(
    LongWork, InterruptRealBinary,
    ::testing::Values(BinaryCase{"check_pass_of_a_large_file", true, "Preparing update of file",
                                 "SUCCESS"},
                      BinaryCase{"inflate_of_a_large_payload", false, "Please wait", "Large update"}),
    [](const ::testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ql
