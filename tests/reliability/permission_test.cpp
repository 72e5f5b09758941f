// Real permission failures, as a user meets them: the real stub runs as an
// unprivileged user against directories it may not write, and must end
// with the right code and change nothing. As root these cases would prove
// nothing (root writes anywhere), so they run under setpriv as nobody and
// are skipped where that cannot be done.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"
#include "support/run_process.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Hands a whole tree to the user `owner`.
void giveTree(const fs::path& root, uid_t owner, gid_t group) {
  ASSERT_EQ(chown(root.c_str(), owner, group), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(lchown(entry.path().c_str(), owner, group), 0) << entry.path();
  }
}

struct PermissionCase {
  const char* name;
  // Takes write access away once the tree is laid out (APP and TMP under
  // the given scratch directory).
  std::function<void(const fs::path&)> restrict;
  bool staleBackupCopy;  // SAVED/B.TXT holds a copy from an earlier run
  int expectedStatus;
};

// A failing case names itself instead of showing its bytes.
void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

// The cases that run the stub as nobody: skipped unless root, setpriv and
// the user are there.
class AsNobody : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the stub as nobody";
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
  }

  // Runs dir/UPDATE.EXE APP from `dir` as nobody, with dir/TMP as TMP.
  static testsupport::RunResult runAsNobody(const fs::path& dir) {
    testsupport::RunRequest request;
    request.program = kSetpriv;
    request.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "./UPDATE.EXE", "APP"};
    request.cwd = dir;
    request.envAdditions = {{"TMP", (dir / "TMP").string()}};
    return testsupport::runProcess(request);
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

class PermissionFailure : public AsNobody, public ::testing::WithParamInterface<PermissionCase> {};

// Two roots in one target: A.TXT backs up into BACKUP, B.TXT into SAVED, so
// a failure at B.TXT has A.TXT to roll back.
TEST_P(PermissionFailure, EndsWithItsCodeAndChangesNothing) {
  testsupport::ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  reliability::twoRootPatch(dir.path(), "Permissions");
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  testsupport::writeFile(dir / "APP/B.TXT", version("B.TXT", 1));
  fs::create_directories(dir / "APP/SAVED");
  if (GetParam().staleBackupCopy) testsupport::writeFile(dir / "APP/SAVED/B.TXT", "earlier");
  fs::create_directories(dir / "TMP");
  giveTree(dir / "APP", uid_, gid_);
  giveTree(dir / "TMP", uid_, gid_);
  GetParam().restrict(dir.path());
  const testsupport::TreeSnapshot before = testsupport::snapshotTree(dir / "APP");

  const testsupport::RunResult result = runAsNobody(dir.path());

  EXPECT_EQ(result.exitStatus, GetParam().expectedStatus) << result.output << result.errorOutput;
  const testsupport::TreeSnapshot after = testsupport::snapshotTree(dir / "APP");
  EXPECT_EQ(after, before) << testsupport::describeDifferences(before, after);
  EXPECT_TRUE(fs::is_empty(dir / "TMP")) << "ql files left in TMP";
  // Give write access back, so the scratch directory can go.
  for (const char* path : {"APP", "APP/SAVED", "TMP"}) chmod((dir / path).c_str(), 0755);
}

void readOnly(const fs::path& path) { ASSERT_EQ(chmod(path.c_str(), 0555), 0) << path; }

INSTANTIATE_TEST_SUITE_P(
    PermissionCases, PermissionFailure,
    ::testing::Values(
        PermissionCase{"read_only_target_directory",
                       [](const fs::path& d) { readOnly(d / "APP"); }, false, 9},
        PermissionCase{"read_only_backup_folder",
                       [](const fs::path& d) { readOnly(d / "APP/SAVED"); }, false, 7},
        PermissionCase{"read_only_backup_folder_with_an_older_copy",
                       [](const fs::path& d) { readOnly(d / "APP/SAVED"); }, true, 8},
        PermissionCase{"unwritable_tmp", [](const fs::path& d) { readOnly(d / "TMP"); }, false,
                       40}),
    [](const ::testing::TestParamInfo<PermissionCase>& info) {
      return std::string(info.param.name);
    });

class PermissionSubDirectory : public AsNobody {};

// A read-only sub-directory: A.TXT is placed, then SUB\C.TXT cannot be
// (its directory refuses the new name). The run ends with 7, "access
// denied", not an internal error; A.TXT goes back, and the BACKUP\SUB and
// BACKUP that this run made for the copies are gone again.
TEST_F(PermissionSubDirectory, ReadOnlySubDirectoryRefusesWithSevenAndLeavesNoBackupFolder) {
  testsupport::ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  reliability::oneRootPatch(dir.path(), "Read-only sub-directory",
                            {update("A.TXT", {1}, 2), update("SUB\\C.TXT", {1}, 2)});
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  testsupport::writeFile(dir / "APP/SUB/C.TXT", version("SUB\\C.TXT", 1));
  fs::create_directories(dir / "TMP");
  giveTree(dir / "APP", uid_, gid_);
  giveTree(dir / "TMP", uid_, gid_);
  ASSERT_EQ(chmod((dir / "APP/SUB").c_str(), 0555), 0);
  const testsupport::TreeSnapshot before = testsupport::snapshotTree(dir / "APP");

  const testsupport::RunResult result = runAsNobody(dir.path());
  chmod((dir / "APP/SUB").c_str(), 0755);

  EXPECT_EQ(result.exitStatus, 7) << result.output << result.errorOutput;
  EXPECT_EQ(result.output.find("Internal file handling error"), std::string::npos) << result.output;
  const testsupport::TreeSnapshot after = testsupport::snapshotTree(dir / "APP");
  EXPECT_EQ(after, before) << testsupport::describeDifferences(before, after);
}

// A file that another program holds open is replaced all the same: Linux
// renames a file in use, the holder keeps reading the old version, and the
// old version is in the backup folder.
TEST(PermissionFileInUse, TargetHeldOpenIsReplacedSafely) {
  testsupport::ScratchDir dir;
  reliability::oneRootPatch(dir.path(), "In use", {update("A.TXT", {1}, 2)});
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  fs::create_directories(dir / "TMP");
  const int holder = open((dir / "APP/A.TXT").c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);

  testsupport::RunRequest request;
  request.program = "./UPDATE.EXE";
  request.args = {"APP"};
  request.cwd = dir.path();
  request.envAdditions = {{"TMP", (dir / "TMP").string()}};
  const testsupport::RunResult result = testsupport::runProcess(request);

  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(testsupport::readFile(dir / "APP/A.TXT"), bytesOf(version("A.TXT", 2)));
  EXPECT_EQ(testsupport::readFile(dir / "APP/BACKUP/A.TXT"), bytesOf(version("A.TXT", 1)));
  std::string held(version("A.TXT", 1).size() + 16, '\0');
  const ssize_t n = pread(holder, held.data(), held.size(), 0);
  close(holder);
  ASSERT_GE(n, 0);
  held.resize(static_cast<size_t>(n));
  EXPECT_EQ(held, version("A.TXT", 1)) << "the holder lost its version";
  EXPECT_TRUE(fs::is_empty(dir / "TMP"));
}

}  // namespace
}  // namespace ql
