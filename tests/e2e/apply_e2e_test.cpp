// End-to-end runs of real self-applying patch files: the applier stub with a
// payload from the format writer, run as a process against a scratch tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "format/bytes.h"
#include "support/record_builders.h"
#include "support/sample_files.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using builder::ContainerModel;
using builder::NewFileRecord;
using builder::ObsoleteRecord;
using builder::Record;
using builder::UpdateRecord;
using testsupport::Bytes;
using testsupport::RunResult;
using testsupport::TreeSnapshot;

using builder::bytesOf;

using testsupport::update;
using testsupport::version;

// Runs a freshly built patch program against small file trees in a scratch directory and checks
// exit status, printed messages and the resulting tree. A test first lays out files with put(),
// then hands records to run(), which packs them into UPDATE.EXE, starts it and returns its output
// and status. The tree is then read back through tree() and compared with an expected snapshot or
// with one taken before the run. Layout, patch file and temporary folder share one scratch
// directory, so a test that runs twice sees what its first run left. expectNoLeftovers() belongs
// after a run(), because run() creates the TMP folder it looks into.
class ApplyE2E : public ::testing::Test {
 protected:
  // Builds UPDATE.EXE in `where` from the records and runs it from there.
  RunResult run(const std::vector<Record>& records, const std::vector<std::string>& args,
                const fs::path& where = {}) {
    ContainerModel model;
    model.text = bytesOf("Sample update");
    model.comment = bytesOf("Test patch");
    // One root takes the whole record list. Its backup folder name stays at the model's default,
    // which the expectations below see as BACKUP.
    model.roots.push_back({});
    model.roots[0].records = records;
    // Packed with LZMA, as qlbuild packs patches for this host.
    builder::PayloadOptions options = testsupport::lzmaPayloadOptions();
    options.noConfirmation = true;
    // With no `where` the patch sits in the scratch root and tests name the target as an argument,
    // such as "APP". With `where` set to APP the patch lies inside the tree it changes and can run
    // without a directory argument.
    const fs::path directory = where.empty() ? dir.path() : where;
    testsupport::buildPatchFile(directory, "UPDATE.EXE", model, options);
    // TMP sits beside the target trees, so it stays out of their snapshots. Creating it again on a
    // second run is harmless.
    fs::create_directories(dir / "TMP");
    testsupport::RunRequest request;
    request.program = "./UPDATE.EXE";
    request.args = args;
    request.cwd = directory;
    // Points the applier's temporary files at a folder of the test's own, which makes "TMP is
    // empty" a meaningful check afterwards.
    request.envAdditions = {{"TMP", (dir / "TMP").string()}};
    return testsupport::runProcess(request);
  }

  void put(const std::string& relative, const std::string& content) {
    testsupport::writeFile(dir / relative, content);
  }

  // The tree as the user sees it, without the patch file itself.
  TreeSnapshot tree(const std::string& relative = "APP") {
    TreeSnapshot snapshot = testsupport::snapshotTree(dir / relative);
    // Matters when the patch was built inside the tree. For a patch in the scratch root there is
    // no such entry and the erase does nothing.
    snapshot.erase("UPDATE.EXE");
    return snapshot;
  }

  // No temporary file may outlive a run, whatever its outcome.
  void expectNoLeftovers(const std::string& target = "APP") {
    EXPECT_TRUE(fs::is_empty(dir / "TMP")) << "ql files left in TMP";
    // The walk includes subfolders, so a temporary file stranded in BACKUP is found too. Both this
    // iterator and is_empty throw if their directory does not exist.
    for (const auto& entry : fs::recursive_directory_iterator(dir / target)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find("PATCH"), std::string::npos) << entry.path();
      EXPECT_EQ(name.find("QLNTMP"), std::string::npos) << entry.path();
    }
  }

  testsupport::ScratchDir dir;
};

TEST_F(ApplyE2E, OneFileUpdateInTheCurrentDirectoryTestedThenApplied) {
  put("APP/A.TXT", version(1));
  const TreeSnapshot before = tree();
  const std::vector<Record> records{update("A.TXT", {1}, 2)};

  RunResult tested = run(records, {"-t"}, dir / "APP");
  EXPECT_EQ(tested.exitStatus, 0) << tested.output;
  EXPECT_NE(tested.output.find("Preparing update of file \"A.TXT\": (ok)"), std::string::npos)
      << tested.output;
  EXPECT_NE(tested.output.find("Ok. Patch file applicable to \"current directory\"."),
            std::string::npos)
      << tested.output;
  // The whole tree is compared, so even an empty BACKUP folder created by the -t run would fail
  // here.
  EXPECT_EQ(tree(), before);
  expectNoLeftovers();

  RunResult applied = run(records, {}, dir / "APP");
  EXPECT_EQ(applied.exitStatus, 0) << applied.output;
  EXPECT_NE(applied.output.find("Ok, patch file applied with SUCCESS!"), std::string::npos);
  // Keys ending in a slash stand for directories and carry empty content, so the BACKUP folder has
  // to be listed as well as the file in it.
  TreeSnapshot expected = testsupport::treeOf(
      {{"A.TXT", version(2)}, {"BACKUP/", ""}, {"BACKUP/A.TXT", version(1)}});
  EXPECT_EQ(tree(), expected) << testsupport::describeDifferences(expected, tree());
  expectNoLeftovers();
}

TEST_F(ApplyE2E, ChainFromTheSecondOfThreeCandidatesLeavesNoIntermediateFile) {
  put("APP/A.TXT", version(2));
  // The file on disk is version 2, the middle one of candidates 1, 2 and 3. The run must end at
  // version 4, and the backup must hold the version 2 it found, not version 1 or 3.
  RunResult result = run({update("A.TXT", {1, 2, 3}, 4)}, {"APP"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(tree()["A.TXT"], bytesOf(version(4)));
  EXPECT_EQ(tree()["BACKUP/A.TXT"], bytesOf(version(2)));
  expectNoLeftovers();
}

TEST_F(ApplyE2E, CandidateFoundOnlyInTheBackupFolderStartsTheChain) {
  put("APP/A.TXT", "a local edit that matches no known version");
  put("APP/BACKUP/A.TXT", version(1));
  RunResult result = run({update("A.TXT", {1}, 2)}, {"APP"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(tree()["A.TXT"], bytesOf(version(2)));
  // The replaced file, whatever it was, is what the backup folder keeps now.
  EXPECT_EQ(tree()["BACKUP/A.TXT"], bytesOf("a local edit that matches no known version"));
}

TEST_F(ApplyE2E, CandidateMissingFromTheSourceIsNotLookedForInTheBackupFolder) {
  put("APP/BACKUP/A.TXT", version(1));
  const TreeSnapshot before = tree();
  // Unlike the test before, APP has no A.TXT at all. The matching version 1 in BACKUP must then
  // not be used, and the run ends with 34 and an unchanged tree.
  RunResult result = run({update("A.TXT", {1}, 2)}, {"APP"});
  EXPECT_EQ(result.exitStatus, 34) << result.output;
  EXPECT_NE(result.output.find("(no matching source)"), std::string::npos);
  EXPECT_NE(result.output.find("Error, cannot create new file, but patched software won't work"),
            std::string::npos);
  EXPECT_EQ(tree(), before);
  expectNoLeftovers();
}

TEST_F(ApplyE2E, AlreadyUpdatedFileIsLeftInPlace) {
  put("APP/A.TXT", version(2));
  RunResult result = run({update("A.TXT", {1}, 2)}, {"APP"});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("(ok, already updated)"), std::string::npos);
  // The exact comparison also shows that no BACKUP folder appears when there is nothing to
  // replace.
  EXPECT_EQ(tree(), testsupport::treeOf({{"A.TXT", version(2)}}));
}

TEST_F(ApplyE2E, NewVersionPresentInTheOldDirectoryIsCopiedToTheNewOne) {
  put("OLD/A.TXT", version(2));
  put("NEW/A.TXT", version(1));
  // With two arguments the first directory is read and the second is written. The finished version
  // 2 in OLD is taken over, the version 1 in NEW goes to NEW's backup folder, and OLD gains
  // nothing.
  RunResult result = run({update("A.TXT", {1}, 2)}, {"OLD", "NEW"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("(ok, present in source)"), std::string::npos);
  EXPECT_EQ(tree("NEW")["A.TXT"], bytesOf(version(2)));
  EXPECT_EQ(tree("NEW")["BACKUP/A.TXT"], bytesOf(version(1)));
  EXPECT_EQ(tree("OLD"), testsupport::treeOf({{"A.TXT", version(2)}}));
  expectNoLeftovers("NEW");
}

TEST_F(ApplyE2E, NewFilesAndObsoleteFilesArePlacedAndMovedAway) {
  put("APP/OLD.TXT", "no longer shipped");
  fs::create_directories(dir / "APP");
  // Record names use the DOS backslash, while the snapshot below uses a slash. GONE.TXT does not
  // exist, which must not count as an error, and the two new files replace nothing, so BACKUP
  // receives OLD.TXT alone.
  RunResult result = run({builder::makeNewFileRecord("SUB\\N.TXT", bytesOf("fresh")),
                          builder::makeNewFileRecord("EMPTY.DAT", {}),
                          ObsoleteRecord{"OLD.TXT"}, ObsoleteRecord{"GONE.TXT"}},
                         {"APP"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  const TreeSnapshot expected = testsupport::treeOf({{"SUB/", ""},
                                                     {"SUB/N.TXT", "fresh"},
                                                     {"EMPTY.DAT", ""},
                                                     {"BACKUP/", ""},
                                                     {"BACKUP/OLD.TXT", "no longer shipped"}});
  EXPECT_EQ(tree(), expected) << testsupport::describeDifferences(expected, tree());
  expectNoLeftovers();
}

TEST_F(ApplyE2E, NoMatchingSourceByOptionalFlags) {
  struct Case {
    uint16_t flags;
    int exitStatus;
    bool warns;
    bool fails;
  };
  const Case cases[] = {
      {0, 34, false, true},
      {kUpdateOptional, 0, true, false},
      {kUpdateOptional | kUpdateQuietOptional, 0, false, false},
  };
  // The cases share one scratch directory, so the file is written afresh and the patch rebuilt for
  // each. The "(no matching source)" note is expected in all three; the flags decide the exit
  // status and whether a warning, an error or neither follows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    put("APP/A.TXT", "unknown version");
    UpdateRecord record = update("A.TXT", {1}, 2);
    record.updateFlags = c.flags;
    RunResult result = run({record}, {"APP"});
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.output;
    EXPECT_NE(result.output.find("(no matching source)"), std::string::npos);
    EXPECT_EQ(result.output.find("Warning, cannot create new file") != std::string::npos, c.warns);
    EXPECT_EQ(result.output.find("Error, cannot create new file") != std::string::npos, c.fails);
    EXPECT_EQ(tree(), testsupport::treeOf({{"A.TXT", "unknown version"}}));
  }
}

TEST_F(ApplyE2E, WrongChecksumChangesNothing) {
  put("APP/A.TXT", version(1));
  UpdateRecord record = update("A.TXT", {1}, 2);
  // Flipping one bit guarantees a value different from the right one, while the candidate still
  // matches. The failure therefore comes from checking the result, not from finding a source.
  record.newCrc ^= 1;
  RunResult result = run({record}, {"APP"});
  EXPECT_EQ(result.exitStatus, 10) << result.output;
  EXPECT_NE(result.output.find("Error, internal file checksum mismatch"), std::string::npos);
  EXPECT_EQ(tree(), testsupport::treeOf({{"A.TXT", version(1)}}));
  expectNoLeftovers();
}

TEST_F(ApplyE2E, ReadOnlyTargetAndReadOnlyOlderBackupAreBothReplaced) {
  put("APP/A.TXT", version(1));
  put("APP/BACKUP/A.TXT", "stale copy of an earlier run");
  fs::permissions(dir / "APP/A.TXT", fs::perms::owner_read | fs::perms::group_read);
  fs::permissions(dir / "APP/BACKUP/A.TXT", fs::perms::owner_read);
  RunResult result = run({update("A.TXT", {1}, 2)}, {"APP"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(tree()["A.TXT"], bytesOf(version(2)));
  // The stale text must be gone: the backup now holds the version this run replaced.
  EXPECT_EQ(tree()["BACKUP/A.TXT"], bytesOf(version(1)));
}

TEST_F(ApplyE2E, FailedApplyRestoresWhatThisRunMovedAndNothingElse) {
  put("APP/A.TXT", version(1));
  put("APP/B.TXT", version(1));
  put("APP/C.TXT", version(1));
  put("APP/D.TXT", version(2));  // already new: the run never touches it
  put("APP/BACKUP/D.TXT", "stale copy of an earlier run");
  // A directory where B.TXT's backup copy must go makes its move fail.
  fs::create_directories(dir / "APP/BACKUP/B.TXT");
  const TreeSnapshot before = tree();
  // The order matters: A.TXT comes ahead of B.TXT, whose move fails, so there is earlier work to
  // undo, and C.TXT comes after the failure.
  RunResult result = run({update("D.TXT", {1}, 2), update("A.TXT", {1}, 2),
                          update("B.TXT", {1}, 2), update("C.TXT", {1}, 2)},
                         {"APP"});
  EXPECT_EQ(result.exitStatus, 7) << result.output;
  EXPECT_NE(result.output.find("Error, access denied to replace file with update."),
            std::string::npos);
  // Putting back everything found in BACKUP would not pass: D.TXT would return to its stale copy,
  // although this run never moved it.
  EXPECT_EQ(tree(), before) << testsupport::describeDifferences(before, tree());
  expectNoLeftovers();
}

TEST_F(ApplyE2E, SecondRunFindsUpdatesDoneAndReplacesNewFilesAgain) {
  put("APP/A.TXT", version(1));
  const std::vector<Record> records{update("A.TXT", {1}, 2),
                                    builder::makeNewFileRecord("N.TXT", bytesOf("new one"))};
  ASSERT_EQ(run(records, {"APP"}).exitStatus, 0);
  RunResult again = run(records, {"APP"});
  ASSERT_EQ(again.exitStatus, 0) << again.output;
  EXPECT_NE(again.output.find("(ok, already updated)"), std::string::npos);
  // A.TXT is already new on the second run, so its backup stays version 1 instead of being
  // overwritten by version 2. N.TXT is placed again, and the copy from the first run moves to
  // BACKUP, which is why "new one" appears twice.
  const TreeSnapshot expected = testsupport::treeOf({{"A.TXT", version(2)},
                                                     {"N.TXT", "new one"},
                                                     {"BACKUP/", ""},
                                                     {"BACKUP/A.TXT", version(1)},
                                                     {"BACKUP/N.TXT", "new one"}});
  EXPECT_EQ(tree(), expected) << testsupport::describeDifferences(expected, tree());
}

TEST_F(ApplyE2E, PlacedFilesCarryTheRecordsDosDateAndTime) {
  QL_SKIP_UNDER_DOS("DOSBox 0.74 accepts int 21h 5701h and reports success, but leaves the "
                    "host file's time unchanged");
  // 2024-03-15 13:45:30 local time, DOS packed: date high, time low.
  const uint32_t date = ((2024 - 1980) << 9) | (3 << 5) | 15;
  // DOS keeps seconds in steps of two, so 30 is stored as 15; an odd second could not be compared
  // exactly. The time word is 26624 + 1440 + 15 = 28079, or 0x6DAF, and with the date word 0x586F
  // the stamp becomes 0x586F6DAF.
  const uint32_t time = (13 << 11) | (45 << 5) | (30 / 2);
  const uint32_t stamp = (date << 16) | time;
  put("APP/A.TXT", version(1));
  UpdateRecord record = update("A.TXT", {1}, 2);
  record.newTimeStamp = stamp;
  RunResult result = run({record, builder::makeNewFileRecord("N.TXT", bytesOf("n"), stamp)},
                         {"APP"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  // struct tm counts differently from the DOS stamp: years from 1900 and months from zero, so
  // March is 2 here but 3 above.
  struct tm local {};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 15;
  local.tm_hour = 13;
  local.tm_min = 45;
  local.tm_sec = 30;
  // A negative value lets mktime work out whether daylight saving time applies on that date, so
  // the expected time holds in any time zone the test runs in.
  local.tm_isdst = -1;
  const time_t expected = mktime(&local);
  // An updated file and a newly placed one are both checked, since their stamps come from
  // different kinds of record.
  for (const char* name : {"APP/A.TXT", "APP/N.TXT"}) {
    struct stat status;
    ASSERT_EQ(stat((dir / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, expected) << name;
  }
}

}  // namespace
}  // namespace ql
