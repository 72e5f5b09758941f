// What a careless or hostile user of a tree can plant before a run, without
// racing it: a temporary folder of this very patch whose staged files and
// backup folder link out of the tree, links where the patch places files,
// directories that another user may change, and a tree argument that
// climbs back into a directory that was there before. Real patch files run
// as processes, as root (with nobody as the other user).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"
#include "e2e/tree_safety_support.h"

namespace ql {
namespace {

using namespace treesafety;
using builder::bytesOf;
using reliability::version;
using testsupport::RunResult;


#define QL_NEEDS_ROOT()                                                       \
  do {                                                                        \
    QL_SKIP_UNDER_WINE("POSIX users, modes and links");                       \
    if (geteuid() != 0) GTEST_SKIP() << "set up as root, with nobody beside"; \
  } while (0)

fs::path buildPatch(const fs::path& dir, const builder::ContainerModel& model) {
  builder::PayloadOptions options;
  options.noConfirmation = true;
  return testsupport::buildPatchFile(dir, "UPDATE.EXE", model, options);
}

// The patch in `dir`, run there, with its TMP.
RunResult apply(const fs::path& dir, std::vector<std::string> args, uid_t user = 0) {
  return treesafety::applyAs(user, dir / "UPDATE.EXE", std::move(args), dir, dir / "TMP");
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

bool hasCapability(const fs::path& path) {
  char value[64];
  return lgetxattr(path.c_str(), "security.capability", value, sizeof value) >= 0;
}

// cap_net_raw+ep, revision 2.
std::string netRawCapability() {
  std::string cap(20, '\0');
  const uint32_t words[5] = {0x02000001, 1u << 13, 0, 0, 0};
  std::memcpy(cap.data(), words, sizeof words);
  return cap;
}

// A run of this very patch died after its journal named both targets (the
// in-process run stops it before its first step in the backup folder).
// Then its staged files' folder became a link out of the tree, and so did
// the backup folder's, with the first target gone: the recovery must not
// delete, unprotect or take in anything outside, with -t as without, and
// says that it left the foreign names alone.
class PlantedTemporaryFolder : public ::testing::TestWithParam<bool> {};

TEST_P(PlantedTemporaryFolder, RecoveryLeavesWhatItLinksToAlone) {
  QL_NEEDS_ROOT();
  testsupport::ScratchDir dir;
  const fs::path root = sharedScratch(dir);
  const builder::ContainerModel model =
      modelOf({reliability::update("SUB/F1.TXT", {1}, 2), reliability::update("SUB/F2.TXT", {1}, 2)});
  const fs::path patch = buildPatch(root, model);
  const auto writeTree = [&] {
    fs::remove_all(root / "APP");
    testsupport::writeFile(root / "APP/SUB/F1.TXT", version("SUB/F1.TXT", 1));
    testsupport::writeFile(root / "APP/SUB/F2.TXT", version("SUB/F2.TXT", 1));
  };
  writeTree();
  int firstBackupStep = 0;
  {
    ScriptedPlatform probe;
    probe.setEnvironment("TMP", (root / "TMP").string());
    ASSERT_EQ(reliability::runInProcess(probe, patch, root / "APP"), 0) << probe.output();
    const auto& operations = probe.fileOperations();
    for (size_t i = 0; i < operations.size() && firstBackupStep == 0; ++i) {
      if (operations[i].path.find("BACKUP") != std::string::npos) firstBackupStep = static_cast<int>(i) + 1;
    }
    ASSERT_GT(firstBackupStep, 0);
  }
  writeTree();
  {
    ScriptedPlatform dying;
    dying.setEnvironment("TMP", (root / "TMP").string());
    dying.crashAt(firstBackupStep, CrashMode::KeepWrites);
    ASSERT_EQ(reliability::runInProcess(dying, patch, root / "APP"), reliability::kCrashed);
  }
  ASSERT_TRUE(fs::exists(root / "APP/PATCH0.TMP/QLMOVES.JNL"));
  testsupport::writeFile(root / "OUT/F1.TXT", "outside one");
  testsupport::writeFile(root / "OUT/F2.TXT", "outside two, read-only");
  ASSERT_EQ(chmod((root / "OUT/F2.TXT").c_str(), 0444), 0);
  fs::remove_all(root / "APP/PATCH0.TMP/SUB");
  fs::create_symlink(root / "OUT", root / "APP/PATCH0.TMP/SUB");
  fs::remove(root / "APP/SUB/F1.TXT");
  fs::create_directories(root / "APP/BACKUP");
  fs::create_symlink(root / "OUT", root / "APP/BACKUP/SUB");
  const std::string outside = describeTree(root / "OUT");

  const bool testOnly = GetParam();
  const RunResult result = apply(root, testOnly ? std::vector<std::string>{"-t", "APP"} : std::vector<std::string>{"APP"});
  EXPECT_EQ(describeTree(root / "OUT"), outside) << result.output;
  EXPECT_NE(result.output.find("in a temporary folder of an earlier run is a link"), std::string::npos)
      << result.output;
  EXPECT_FALSE(fs::exists(root / "APP/SUB/F1.TXT") && testsupport::readFile(root / "APP/SUB/F1.TXT") ==
                                                            bytesOf("outside one"))
      << "an outside file was taken into the tree";
}

INSTANTIATE_TEST_SUITE_P(Runs, PlantedTemporaryFolder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TestOnly" : "Apply";
                         });

// A link at the name of a new file, and an updated file that is a link,
// both to a set-ID program with a capability: the placed files are plain
// files with the permission bits alone, and the program stays as it was.
TEST(NoPrivilegeThroughALink, PlacedFilesTakeNoSetIdBitCapabilityOrOwner) {
  QL_NEEDS_ROOT();
  testsupport::ScratchDir dir;
  const fs::path root = sharedScratch(dir);
  testsupport::writeFile(root / "OUT/SUID", version("PROG", 1));
  ASSERT_EQ(chown((root / "OUT/SUID").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod((root / "OUT/SUID").c_str(), 06755), 0);
  const std::string capability = netRawCapability();
  const bool capabilities =
      setxattr((root / "OUT/SUID").c_str(), "security.capability", capability.data(), capability.size(), 0) == 0;
  fs::create_directories(root / "APP");
  fs::create_symlink(root / "OUT/SUID", root / "APP/PROG");
  fs::create_symlink(root / "OUT/SUID", root / "APP/NEW.BIN");
  const std::string outside = describeTree(root / "OUT");
  const fs::path patch =
      buildPatch(root, modelOf({reliability::update("PROG", {1}, 2)}, {reliability::newFile("NEW.BIN", 2)}));
  (void)patch;
  const RunResult result = apply(root, {"APP"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  for (const char* name : {"PROG", "NEW.BIN"}) {
    const fs::path placed = root / "APP" / name;
    struct stat status {};
    ASSERT_EQ(lstat(placed.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
    EXPECT_EQ(status.st_mode & (S_ISUID | S_ISGID), 0u) << name;
    EXPECT_EQ(status.st_uid, 0u) << name;
    if (capabilities) {
      EXPECT_FALSE(hasCapability(placed)) << name;
    }
  }
  EXPECT_EQ(modeOf(root / "APP/PROG") & 07777, 0755u) << "the permission bits of the file the link led to";
  EXPECT_EQ(testsupport::readFile(root / "APP/NEW.BIN"), bytesOf(version("NEW.BIN", 2)));
  EXPECT_EQ(describeTree(root / "OUT"), outside);
}

// An unprivileged run cannot keep the set-ID bits of its own program once
// the owner would have to change, nor a capability: it says so.
TEST(NoPrivilegeThroughALink, AnUnprivilegedRunWarnsOfWhatItCannotKeep) {
  QL_NEEDS_ROOT();
  testsupport::ScratchDir dir;
  const fs::path root = sharedScratch(dir);
  const fs::path patch = buildPatch(
      root, modelOf({reliability::update("SETID.BIN", {1}, 2), reliability::update("CAP.BIN", {1}, 2)}));
  (void)patch;
  testsupport::writeFile(root / "APP/SETID.BIN", version("SETID.BIN", 1));
  testsupport::writeFile(root / "APP/CAP.BIN", version("CAP.BIN", 1));
  ASSERT_EQ(chmod((root / "APP/SETID.BIN").c_str(), 04755), 0);
  ASSERT_EQ(chmod((root / "APP/CAP.BIN").c_str(), 0755), 0);
  for (const fs::path& path : {root / "APP", root / "APP/SETID.BIN", root / "APP/CAP.BIN"}) {
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  }
  // A change of owner clears both, so they come after it.
  ASSERT_EQ(chmod((root / "APP/SETID.BIN").c_str(), 04755), 0);
  const std::string capability = netRawCapability();
  const bool capabilities =
      setxattr((root / "APP/CAP.BIN").c_str(), "security.capability", capability.data(), capability.size(), 0) == 0;
  const RunResult result = apply(root, {"APP"}, kNobody);
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("Warning, the set-ID bits of \"SETID.BIN\" could not be kept."), std::string::npos)
      << result.output;
  EXPECT_EQ(modeOf(root / "APP/SETID.BIN") & 07777, 0755u);
  if (capabilities) {
    EXPECT_NE(result.output.find("Warning, not every extended attribute of \"CAP.BIN\" could be kept."),
              std::string::npos)
        << result.output;
  }
}

// A run as root on a tree that another user may change, in some way, is
// refused before anything is written, naming the directory.
struct SharedCase {
  const char* name;
  const char* tree;       // the argument, below the scratch directory
  const char* directory;  // the directory the message names
  void (*setUp)(const fs::path& root);
};

void PrintTo(const SharedCase& param, std::ostream* out) { *out << param.name; }

class SharedDirectory : public ::testing::TestWithParam<SharedCase> {};

TEST_P(SharedDirectory, ARunAsRootIsRefusedBeforeItWrites) {
  QL_NEEDS_ROOT();
  testsupport::ScratchDir dir;
  const fs::path root = sharedScratch(dir);
  const fs::path patch =
      buildPatch(root, modelOf({reliability::update("SUB/F.TXT", {1}, 2)}, {reliability::newFile("NEW/N.TXT", 2)}));
  (void)patch;
  GetParam().setUp(root);
  const std::string before = describeTree(root / "APP");
  const RunResult result = apply(root, {GetParam().tree});
  EXPECT_EQ(result.exitStatus, msg::SharedDirectory) << result.output;
  const std::string named = (root / GetParam().directory).string();
  EXPECT_NE(result.output.find("\"" + named + "\" can be changed by another user"), std::string::npos)
      << result.output;
  EXPECT_EQ(describeTree(root / "APP"), before);
}

const SharedCase kSharedCases[] = {
    {"TreeOfAnotherUser", "APP", "APP",
     [](const fs::path& root) {
       testsupport::writeFile(root / "APP/SUB/F.TXT", version("SUB/F.TXT", 1));
       chown((root / "APP").c_str(), kNobody, kNobody);
     }},
    {"SubDirectoryOpenToAGroup", "APP", "APP/SUB",
     [](const fs::path& root) {
       testsupport::writeFile(root / "APP/SUB/F.TXT", version("SUB/F.TXT", 1));
       chown((root / "APP/SUB").c_str(), 0, kNobody);
       chmod((root / "APP/SUB").c_str(), 0775);
     }},
    {"BackupFolderOpenToAll", "APP", "APP/BACKUP",
     [](const fs::path& root) {
       testsupport::writeFile(root / "APP/SUB/F.TXT", version("SUB/F.TXT", 1));
       fs::create_directories(root / "APP/BACKUP");
       chmod((root / "APP/BACKUP").c_str(), 0777);
     }},
    {"TreeInADirectoryOfAnotherUser", "P/APP", "P",
     [](const fs::path& root) {
       testsupport::writeFile(root / "P/APP/SUB/F.TXT", version("SUB/F.TXT", 1));
       chown((root / "P").c_str(), kNobody, kNobody);
       fs::create_directories(root / "APP");
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SharedDirectory, ::testing::ValuesIn(kSharedCases),
                         [](const ::testing::TestParamInfo<SharedCase>& info) { return info.param.name; });

// "new/../old": the run makes "new" and climbs back into "old", which was
// there before, empty, with a mode of its own. At the end "new" goes and
// "old" stays, with -t as in a run that fails.
class MadeLevels : public ::testing::TestWithParam<bool> {};

TEST_P(MadeLevels, OnlyTheDirectoriesThisRunMadeAreRemoved) {
  QL_SKIP_UNDER_WINE("the POSIX applier's path");
  testsupport::ScratchDir dir;
  const fs::path root = sharedScratch(dir);
  const bool testOnly = GetParam();
  // A test run places nothing; a run whose update finds no source places
  // nothing either, and fails.
  const fs::path patch = buildPatch(
      root, testOnly ? modelOf({}, {reliability::newFile("N.TXT", 2)}) : modelOf({reliability::update("F.TXT", {1}, 2)}));
  (void)patch;
  fs::create_directories(root / "existing");
  ASSERT_EQ(chmod((root / "existing").c_str(), 0750), 0);
  const RunResult result =
      apply(root, testOnly ? std::vector<std::string>{"-t", "newdir/../existing"} : std::vector<std::string>{"newdir/../existing"});
  EXPECT_EQ(result.exitStatus, testOnly ? 0 : msg::CannotCreateNewFile) << result.output;
  EXPECT_TRUE(fs::is_directory(root / "existing")) << result.output;
  EXPECT_EQ(modeOf(root / "existing") & 07777, 0750u);
  EXPECT_FALSE(fs::exists(root / "newdir")) << result.output;
}

INSTANTIATE_TEST_SUITE_P(Runs, MadeLevels, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TestOnly" : "FailedRun";
                         });

// A target that changes between the check pass and the move (here: cut as
// the journal is begun) stops the run before anything moves, with a true
// message.
TEST(TargetIdentity, ATargetChangedAfterTheCheckStopsTheRunBeforeAnythingMoves) {
  QL_SKIP_UNDER_WINE("in-process on the POSIX host");
  testsupport::ScratchDir dir;
  const fs::path root = sharedScratch(dir);
  const fs::path patch =
      buildPatch(root, modelOf({reliability::update("A.TXT", {1}, 2), reliability::update("B.TXT", {1}, 2)}));
  testsupport::writeFile(root / "APP/A.TXT", version("A.TXT", 1));
  testsupport::writeFile(root / "APP/B.TXT", version("B.TXT", 1));
  ScriptedPlatform host;
  host.setEnvironment("TMP", (root / "TMP").string());
  host.cutWhenCreated("QLMOVES.JNL", root / "APP/B.TXT", 100);
  EXPECT_EQ(reliability::runInProcess(host, patch, root / "APP"), msg::TreeChanged) << host.output();
  EXPECT_NE(host.output().find("B.TXT\" was changed by someone else"), std::string::npos) << host.output();
  EXPECT_EQ(testsupport::readFile(root / "APP/A.TXT"), bytesOf(version("A.TXT", 1)));
  EXPECT_FALSE(fs::exists(root / "APP/BACKUP/A.TXT"));
}

}  // namespace
}  // namespace ql
