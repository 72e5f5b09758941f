// The walk that removes emptied directories after a staged file goes stops
// at the target directory: the directory the user named, and everything
// above it, stay even when they are empty, unless the run itself made them.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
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
  const char* existing;    // the directories there before the run
  const char* target;      // the target directory the run is given
  const char* kept;        // the deepest of them that must stay, and stay empty
  bool absolute;           // the target named by its absolute path
  bool nestedRecord;       // the record's file lies in a subfolder
  std::vector<std::string> extra;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.label; }

// Builds a patch of one update whose source is nowhere and runs it against
// the case's target, named as the case says.
testsupport::RunResult runWithoutSource(const fs::path& dir, const TargetCase& c) {
  builder::ContainerModel model;
  model.comment = bytesOf("Test patch");
  model.roots.push_back({});
  const std::string name = c.nestedRecord ? "SUB\\DEEP\\APP.EXE" : "APP.EXE";
  model.roots[0].records = {
      builder::makeUpdateRecord(name, {bytesOf("version 1")}, bytesOf("version 2"))};
  builder::PayloadOptions options;
  options.noConfirmation = true;
  testsupport::buildPatchFile(dir, "UPDATE.EXE", model, options);
  std::vector<std::string> args = {c.absolute ? (dir / c.target).string() : c.target};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  return testsupport::runProcess("./UPDATE.EXE", args, dir, {{"TMP", (dir / "TMP").string()}});
}

class TargetDirectory : public ::testing::TestWithParam<TargetCase> {
 protected:
  testsupport::ScratchDir dir;
};

// An update with no source fails the check with 34. Its staged folder and
// PATCH0.TMP go; a target directory that was there stays, even empty
// (E1\E2\E3), and one that names nothing yet (a typing error, E1\X2\X3)
// is made for the run, level by level, and every level the run made goes
// again, while E1, which was there before, stays.
TEST_P(TargetDirectory, KeepsWhatWasThereAndRemovesWhatTheRunMade) {
  const TargetCase& c = GetParam();
  fs::create_directories(dir / "TMP");
  fs::create_directories(dir / c.existing);
  const testsupport::RunResult result = runWithoutSource(dir.path(), c);
  EXPECT_EQ(result.exitStatus, 34) << result.output;
  EXPECT_TRUE(fs::is_directory(dir / c.kept));
  EXPECT_TRUE(fs::is_empty(dir / c.kept)) << "the run left a folder behind";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TargetDirectory,
    ::testing::Values(TargetCase{"EmptyAbsoluteTest", "E1/E2/E3", "E1/E2/E3", "E1/E2/E3", true, false, {"-t"}},
                      TargetCase{"EmptyRelativeTest", "E1/E2/E3", "E1/E2/E3", "E1/E2/E3", false, false, {"-t"}},
                      TargetCase{"EmptyAbsoluteApply", "E1/E2/E3", "E1/E2/E3", "E1/E2/E3", true, true, {}},
                      TargetCase{"EmptyRelativeNestedTest", "E1/E2/E3", "E1/E2/E3", "E1/E2/E3", false, true, {"-t"}},
                      TargetCase{"MistypedAbsoluteTest", "E1", "E1/X2/X3", "E1", true, false, {"-t"}},
                      TargetCase{"MistypedRelativeApply", "E1", "E1/X2/X3", "E1", false, false, {}},
                      TargetCase{"MistypedRelativeNestedTest", "E1", "E1/X2/X3", "E1", false, true, {"-t"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ql
