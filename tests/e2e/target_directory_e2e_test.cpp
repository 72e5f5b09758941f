// The walk that removes emptied directories after a staged file goes stops
// at the target directory: the directory the user named, and everything
// above it, stay even when they are empty, unless the run itself made them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

struct TargetCase {
  const char* label;
  bool absolute;           // the target named by its absolute path
  bool nestedRecord;       // the record's file lies in a subfolder
  std::vector<std::string> extra;
};

// Builds a patch of one update whose source is nowhere and runs it against
// `target`, named as the case says.
testsupport::RunResult runWithoutSource(const fs::path& dir, const TargetCase& c, const std::string& target) {
  builder::ContainerModel model;
  model.comment = bytesOf("Test patch");
  model.roots.push_back({});
  const std::string name = c.nestedRecord ? "SUB\\DEEP\\APP.EXE" : "APP.EXE";
  model.roots[0].records = {
      builder::makeUpdateRecord(name, {bytesOf("version 1")}, bytesOf("version 2"))};
  builder::PayloadOptions options;
  options.noConfirmation = true;
  testsupport::buildPatchFile(dir, "UPDATE.EXE", model, options);
  std::vector<std::string> args = {c.absolute ? (dir / target).string() : target};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  return testsupport::runProcess("./UPDATE.EXE", args, dir, {{"TMP", (dir / "TMP").string()}});
}

class EmptyTargetDirectory : public ::testing::TestWithParam<TargetCase> {
 protected:
  testsupport::ScratchDir dir;
};

// An update with no source fails the check with 34; its staged folder and
// PATCH0.TMP go, the empty target directories E1\E2\E3 stay.
TEST_P(EmptyTargetDirectory, SurvivesAFailedRun) {
  const TargetCase& c = GetParam();
  fs::create_directories(dir / "TMP");
  fs::create_directories(dir / "E1/E2/E3");
  const testsupport::RunResult result = runWithoutSource(dir.path(), c, "E1/E2/E3");
  EXPECT_EQ(result.exitStatus, 34) << result.output;
  EXPECT_TRUE(fs::is_directory(dir / "E1/E2/E3"));
  EXPECT_TRUE(fs::is_empty(dir / "E1/E2/E3")) << "a temporary folder was left";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EmptyTargetDirectory,
    ::testing::Values(TargetCase{"AbsoluteTest", true, false, {"-t"}},
                      TargetCase{"RelativeTest", false, false, {"-t"}},
                      TargetCase{"AbsoluteApply", true, true, {}},
                      TargetCase{"RelativeNestedTest", false, true, {"-t"}}),
    [](const auto& info) { return std::string(info.param.label); });

class MistypedTargetDirectory : public ::testing::TestWithParam<TargetCase> {
 protected:
  testsupport::ScratchDir dir;
};

// A target path that names nothing yet (a typing error) is made for the
// run, level by level, and every level the run made goes again once the
// run fails with 34; E1, which was there before, stays.
TEST_P(MistypedTargetDirectory, LeavesNoDirectoryChainBehind) {
  const TargetCase& c = GetParam();
  fs::create_directories(dir / "TMP");
  fs::create_directories(dir / "E1");
  const testsupport::RunResult result = runWithoutSource(dir.path(), c, "E1/X2/X3");
  EXPECT_EQ(result.exitStatus, 34) << result.output;
  EXPECT_TRUE(fs::is_directory(dir / "E1"));
  EXPECT_TRUE(fs::is_empty(dir / "E1")) << "the chain the run made was left";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MistypedTargetDirectory,
    ::testing::Values(TargetCase{"AbsoluteTest", true, false, {"-t"}},
                      TargetCase{"RelativeApply", false, false, {}},
                      TargetCase{"RelativeNestedTest", false, true, {"-t"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ql
