// Two runs of one patch on one tree at the same time, as a double click or
// a retrying script starts them. The second waits for the first and then
// finds the files up to date, so the tree ends new and the backup folder
// keeps the originals, every time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "format/bytes.h"
#include "support/record_builders.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;

using builder::bytesOf;

std::string version(const std::string& name, int n) {
  std::string text;
  for (int line = 0; line < 4000; ++line) {
    text += name + " line " + std::to_string(line) + (line % 97 == n ? " changed" : "") + "\n";
  }
  return text + "version " + std::to_string(n);
}

size_t count(const std::string& text, const std::string& what) {
  size_t found = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

TEST(ConcurrentRuns, TwoRunsAtOnceKeepTheOriginalsInTheBackupFolder) {
  testsupport::ScratchDir dir;
  builder::ContainerModel model;
  model.comment = bytesOf("Test patch");
  model.roots.push_back({});
  model.roots[0].records = {
      builder::makeUpdateRecord("A.TXT", {bytesOf(version("A.TXT", 1))}, bytesOf(version("A.TXT", 2))),
      builder::makeUpdateRecord("SUB\\B.TXT", {bytesOf(version("B.TXT", 1))},
                                bytesOf(version("B.TXT", 2))),
      builder::ObsoleteRecord{"OLD.TXT"}};
  builder::PayloadOptions options;
  options.noConfirmation = true;
  testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);

  const auto run = [&](const char* tmp, testsupport::RunResult& result) {
    result = testsupport::runProcess("./UPDATE.EXE", {"APP"}, dir.path(),
                                     {{"TMP", (dir / tmp).string()}});
  };
  int waited = 0;
  for (int round = 0; round < 50; ++round) {
    fs::remove_all(dir / "APP");
    testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
    testsupport::writeFile(dir / "APP/SUB/B.TXT", version("B.TXT", 1));
    testsupport::writeFile(dir / "APP/OLD.TXT", "obsolete");
    fs::create_directories(dir / "TMP1");
    fs::create_directories(dir / "TMP2");
    testsupport::RunResult first, second;
    std::thread other([&] { run("TMP2", second); });
    run("TMP1", first);
    other.join();
    ASSERT_EQ(first.exitStatus, 0) << "round " << round << "\n" << first.output;
    ASSERT_EQ(second.exitStatus, 0) << "round " << round << "\n" << second.output;
    for (const auto* result : {&first, &second}) {
      ASSERT_LE(count(result->output, "Waiting for another run on this directory to finish ..."), 1u);
      waited += count(result->output, "Waiting for another run") > 0 ? 1 : 0;
    }
    ASSERT_EQ(testsupport::readFile(dir / "APP/A.TXT"), bytesOf(version("A.TXT", 2))) << round;
    ASSERT_EQ(testsupport::readFile(dir / "APP/SUB/B.TXT"), bytesOf(version("B.TXT", 2))) << round;
    ASSERT_FALSE(fs::exists(dir / "APP/OLD.TXT")) << round;
    ASSERT_EQ(testsupport::readFile(dir / "APP/BACKUP/A.TXT"), bytesOf(version("A.TXT", 1))) << round;
    ASSERT_EQ(testsupport::readFile(dir / "APP/BACKUP/SUB/B.TXT"), bytesOf(version("B.TXT", 1))) << round;
    ASSERT_EQ(testsupport::readFile(dir / "APP/BACKUP/OLD.TXT"), bytesOf("obsolete")) << round;
  }
  // Not every pair overlaps, but some must have, or the test proved nothing.
  EXPECT_GT(waited, 0);
}

// Runs that share one TMP (every user's /tmp) each find a temporary file
// of their own, however their searches interleave: appliers of one patch,
// each on its own tree, and listings of it by qlbuild, all at once. A run
// that lost a name to another may not end with "temp file container full".
TEST(ConcurrentRuns, RunsSharingOneTempDirectoryEachGetAFileOfTheirOwn) {
  testsupport::ScratchDir dir;
  builder::ContainerModel model;
  model.roots.push_back({});
  model.roots[0].records = {
      builder::makeUpdateRecord("A.TXT", {bytesOf(version("A.TXT", 1))}, bytesOf(version("A.TXT", 2)))};
  builder::PayloadOptions options;
  options.noConfirmation = true;
  options.integrityRecord = true;
  testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  fs::create_directories(dir / "TMP");
  constexpr int kRuns = 200;
  std::vector<testsupport::RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string tree = "APP" + std::to_string(i);
    testsupport::writeFile(dir / tree / "A.TXT", version("A.TXT", 1));
    testsupport::RunRequest request;
    request.cwd = dir.path();
    request.envAdditions = {{"TMP", (dir / "TMP").string()}};
    if (i % 2 == 0) {
      request.program = (dir / "UPDATE.EXE").string();
      request.argv0 = "./UPDATE.EXE";
      request.args = {tree};
    } else {
      request.program = QL_BUILDER_PATH;
      request.args = {"--list", "UPDATE.EXE"};
    }
    runs.emplace_back([request, &result = results[i]] { result = testsupport::runProcess(request); });
  }
  for (std::thread& run : runs) run.join();
  for (int i = 0; i < kRuns; ++i) {
    const std::string what = (i % 2 == 0 ? "applier " : "listing ") + std::to_string(i);
    EXPECT_EQ(results[i].exitStatus, 0) << what << "\n" << results[i].output << results[i].errorOutput;
    if (i % 2 == 0) {
      EXPECT_EQ(testsupport::readFile(dir / ("APP" + std::to_string(i)) / "A.TXT"), bytesOf(version("A.TXT", 2)))
          << what;
    }
  }
  EXPECT_TRUE(fs::is_empty(dir / "TMP"));
}

}  // namespace
}  // namespace ql
