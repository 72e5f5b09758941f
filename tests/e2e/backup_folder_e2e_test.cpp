// The backup folder on a real tree: a name or a link that would make it the
// target directory itself, or a place outside the package, never costs a
// file. Real patch files run as processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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
using testsupport::RunResult;

using builder::bytesOf;

class BackupFolderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "TMP");
    testsupport::writeFile(dir / "APP/APP.EXE", "old program");
  }

  // A patch that replaces `record` (APP.EXE unless told) with a new copy,
  // backing it up into `backupFolder`.
  RunResult run(const std::string& backupFolder, const std::string& record = "APP.EXE",
                const std::vector<std::string>& args = {"APP"}) {
    builder::ContainerModel model;
    model.comment = bytesOf("Test patch");
    model.roots.push_back({});
    model.roots[0].backupFolderName = backupFolder;
    model.roots[0].records = {builder::makeNewFileRecord(record, bytesOf("new program"), 0)};
    builder::PayloadOptions options;
    options.noConfirmation = true;
    testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
    testsupport::RunRequest request;
    request.program = "./UPDATE.EXE";
    request.args = args;
    request.cwd = dir.path();
    request.envAdditions = {{"TMP", (dir / "TMP").string()}};
    return testsupport::runProcess(request);
  }

  std::string content(const std::string& relative) {
    const Bytes bytes = testsupport::readFile(dir / relative);
    return std::string(bytes.begin(), bytes.end());
  }

  testsupport::ScratchDir dir;
};

struct NameCase {
  const char* label;
  const char* backupFolder;
};

class RefusedBackupFolderName : public BackupFolderE2E,
                                public ::testing::WithParamInterface<NameCase> {};

// Names that make the backup folder the target directory: refused as a
// corrupt patch before the check pass writes anything.
TEST_P(RefusedBackupFolderName, FailsWithMessageOneAndWritesNothing) {
  const RunResult result = run(GetParam().backupFolder);
  EXPECT_EQ(result.exitStatus, 1) << result.output;
  EXPECT_NE(result.output.find("Error, patch is corrupted!"), std::string::npos) << result.output;
  EXPECT_EQ(content("APP/APP.EXE"), "old program");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "APP"), fs::directory_iterator()), 1)
      << "something was written into the target directory";
}

INSTANTIATE_TEST_SUITE_P(Names, RefusedBackupFolderName,
                         ::testing::Values(NameCase{"Empty", ""}, NameCase{"Dot", "."},
                                           NameCase{"DotComponent", "OLD\\.\\X"},
                                           NameCase{"TrailingDot", "OLD\\."},
                                           NameCase{"EmptyComponent", "OLD\\\\X"},
                                           NameCase{"TrailingSeparator", "OLD\\"}),
                         [](const auto& info) { return std::string(info.param.label); });

// BACKUP a link to the target directory: the older "backup copy" would be
// the target itself. The check pass finds it (8), before anything moves,
// and the file stays.
TEST_F(BackupFolderE2E, LinkToTheTargetDirectoryLosesNothing) {
  QL_SKIP_UNDER_DOS("DOS has no symbolic links");
  fs::create_directory_symlink(".", dir / "APP/BACKUP");
  const RunResult result = run("BACKUP");
  EXPECT_EQ(result.exitStatus, 8) << result.output;
  EXPECT_EQ(content("APP/APP.EXE"), "old program");
}

struct UnusableCase {
  const char* label;
  const char* record;  // the record's file, in APP
  std::function<void(const fs::path&)> make;  // spoils the backup folder in APP
};

class UnusableBackupFolder : public BackupFolderE2E,
                             public ::testing::WithParamInterface<UnusableCase> {};

// A backup folder (or a level in it) that is a file or a link is found by
// the check pass, with 8 and before any file is said to be ready: the
// apply pass never starts, and nothing moves.
TEST_P(UnusableBackupFolder, IsFoundBeforeAnythingMoves) {
  if (std::string(GetParam().label) == "FolderLinksToADirectory") {
    QL_SKIP_UNDER_DOS("DOS has no symbolic links");
  }
  testsupport::writeFile(dir / "APP/SUB/APP.EXE", "old in sub");
  testsupport::writeFile(dir / "ELSE/KEEP.TXT", "elsewhere");
  GetParam().make(dir / "APP");
  const RunResult result = run("BACKUP", GetParam().record);
  EXPECT_EQ(result.exitStatus, 8) << result.output;
  EXPECT_EQ(result.output.find("(ok)"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("access denied when attempting to replace a backup"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(content("APP/APP.EXE"), "old program");
  EXPECT_EQ(content("APP/SUB/APP.EXE"), "old in sub");
  EXPECT_EQ(content("ELSE/KEEP.TXT"), "elsewhere");
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnusableBackupFolder,
    ::testing::Values(
        UnusableCase{"FolderIsAFile", "APP.EXE",
                     [](const fs::path& app) { testsupport::writeFile(app / "BACKUP", "a file"); }},
        UnusableCase{"FolderLinksToADirectory", "APP.EXE",
                     [](const fs::path& app) {
                       fs::create_directory_symlink(app / "../ELSE", app / "BACKUP");
                     }},
        UnusableCase{"SubFolderIsAFile", "SUB\\APP.EXE",
                     [](const fs::path& app) {
                       testsupport::writeFile(app / "BACKUP/SUB", "a file");
                     }}),
    [](const auto& info) { return std::string(info.param.label); });

// BACKUP a link to a directory outside the tree: the file there with the
// patched name is neither deleted nor made writable.
TEST_F(BackupFolderE2E, LinkOutsideTheTreeLeavesForeignFilesAlone) {
  QL_SKIP_UNDER_DOS("DOS has no symbolic links");
  testsupport::writeFile(dir / "ELSE/APP.EXE", "someone else's file");
  fs::permissions(dir / "ELSE/APP.EXE", fs::perms::owner_read);
  fs::create_directory_symlink(dir / "ELSE", dir / "APP/BACKUP");
  const RunResult result = run("BACKUP");
  EXPECT_EQ(result.exitStatus, 8) << result.output;
  EXPECT_EQ(content("ELSE/APP.EXE"), "someone else's file");
  EXPECT_EQ(fs::status(dir / "ELSE/APP.EXE").permissions(), fs::perms::owner_read);
  EXPECT_EQ(content("APP/APP.EXE"), "old program");
}

// A link on the way inside the backup folder counts as much as the folder.
TEST_F(BackupFolderE2E, LinkBelowTheBackupFolderIsRefusedToo) {
  QL_SKIP_UNDER_DOS("DOS has no symbolic links");
  testsupport::writeFile(dir / "APP/SUB/APP.EXE", "old in sub");
  fs::create_directories(dir / "APP/BACKUP");
  fs::create_directory_symlink(dir / "APP/SUB", dir / "APP/BACKUP/SUB");
  const RunResult result = run("BACKUP", "SUB\\APP.EXE");
  EXPECT_EQ(result.exitStatus, 8) << result.output;
  EXPECT_EQ(content("APP/SUB/APP.EXE"), "old in sub");
}

// A backup name that is the target itself (one file, two names, as a run
// of any patch leaves it that died between linking and placing) is only a
// second name: it gives way without the file being touched, and the run
// goes through.
TEST_F(BackupFolderE2E, BackupNameThatIsTheTargetItselfGivesWay) {
  QL_SKIP_UNDER_DOS("DOS has no hard links");
  fs::create_directories(dir / "APP/BACKUP");
  fs::create_hard_link(dir / "APP/APP.EXE", dir / "APP/BACKUP/APP.EXE");
  const RunResult result = run("BACKUP");
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(content("APP/APP.EXE"), "new program");
  EXPECT_EQ(content("APP/BACKUP/APP.EXE"), "old program");
}

// The sound cases still work: a nested backup folder name is fine.
TEST_F(BackupFolderE2E, NestedBackupFolderStillWorks) {
  const RunResult result = run("OLD\\V1");
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(content("APP/APP.EXE"), "new program");
  EXPECT_EQ(content("APP/OLD/V1/APP.EXE"), "old program");
}

}  // namespace
}  // namespace ql
