// What only the Windows applier shows, run under Wine as real patch files:
// a file that another program holds open cannot be replaced and the run
// rolls back; UTF-8 names reach the file system as the same letters; the
// output has CR LF line ends and the intro letters in UTF-8; Ctrl-C at the
// console is the pending interrupt; and qlbuild
// --target windows puts the Windows stub in front.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "format/bytes.h"
#include "support/record_builders.h"
#include "support/sample_files.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"
#include "support/terminal_run.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using builder::ContainerModel;
using builder::Record;
using namespace testsupport;

using builder::bytesOf;

// Wine's drive Z: is the Unix root.
std::string windowsPath(const fs::path& path) { return testsupport::backslashed("Z:" + path.string()); }

class WindowsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    QL_ONLY_UNDER_WINE();
    fs::create_directories(dir / "TMP");
  }

  RunResult run(const ContainerModel& model, const std::vector<std::string>& args) {
    builder::PayloadOptions options;
    options.noConfirmation = true;
    testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
    return runPatch(args);
  }

  // The patch already in the scratch directory, run there with its TMP.
  RunResult runPatch(const std::vector<std::string>& args) {
    testsupport::RunRequest request;
    request.program = (dir / "UPDATE.EXE").string();
    request.args = args;
    request.cwd = dir.path();
    request.envAdditions = {{"TMP", (dir / "TMP").string()}};
    return testsupport::runProcess(request);
  }

  static ContainerModel modelOf(const std::vector<Record>& records, const std::string& notice = "Update") {
    ContainerModel model;
    model.text = bytesOf(notice);
    model.comment = bytesOf("Test patch");
    model.roots.push_back({});
    model.roots[0].records = records;
    return model;
  }

  TreeSnapshot tree() { return testsupport::snapshotTree(dir / "APP"); }

  void expectNoLeftovers() {
    EXPECT_TRUE(fs::is_empty(dir / "TMP")) << "ql files left in TMP";
    for (const auto& entry : fs::recursive_directory_iterator(dir / "APP")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find("PATCH"), std::string::npos) << entry.path();
      EXPECT_EQ(name.find("QLNTMP"), std::string::npos) << entry.path();
    }
  }

  testsupport::ScratchDir dir;
};

// B.TXT is open in another program without delete sharing: A.TXT has been
// replaced when the move of B.TXT fails, and the rollback puts A.TXT back.
TEST_F(WindowsE2E, AFileHeldOpenByAnotherProgramRollsTheRunBack) {
  testsupport::writeFile(dir / "APP/A.TXT", version(1));
  testsupport::writeFile(dir / "APP/B.TXT", version(1));
  const TreeSnapshot before = tree();
  const fs::path ready = dir / "HELD";
  const fs::path release = dir / "RELEASE";
  std::thread holder([&] {
    testsupport::RunRequest request;
    // The helper is built beside the Windows stub (make windows-tests).
    request.program = (fs::path(testsupport::stubPath()).parent_path() / "tests/win32/ql_hold_file.exe").string();
    request.args = {windowsPath(dir / "APP/B.TXT"), windowsPath(ready), windowsPath(release)};
    testsupport::runProcess(request);
  });
  for (int waited = 0; waited < 30000 && !fs::exists(ready); waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool held = fs::exists(ready);
  RunResult result;
  if (held) result = run(modelOf({update("A.TXT", {1}, 2), update("B.TXT", {1}, 2)}), {"APP"});
  testsupport::writeFile(release, "");
  holder.join();
  ASSERT_TRUE(held) << "the holder did not open the file";

  EXPECT_EQ(result.exitStatus, 7) << result.output;
  EXPECT_NE(result.output.find("Error, access denied to replace file with update."), std::string::npos)
      << result.output;
  // The run may leave the backup folder it made, but nothing in it.
  if (fs::exists(dir / "APP/BACKUP")) {
    EXPECT_TRUE(fs::is_empty(dir / "APP/BACKUP"));
    fs::remove(dir / "APP/BACKUP");
  }
  EXPECT_EQ(tree(), before) << testsupport::describeDifferences(before, tree());
  expectNoLeftovers();
}

// The program's names are UTF-8: an update and a new file with umlauts in a
// new folder land under those letters.
TEST_F(WindowsE2E, NonAsciiNamesAreUpdatedAndPlaced) {
  const std::string greeting = "Gr\xC3\xBC\xC3\x9F" "e.TXT";
  const std::string folder = "\xC3\x84rger";
  testsupport::writeFile(dir / "APP" / greeting, version(1));
  const RunResult result =
      run(modelOf({update(greeting, {1}, 2), builder::makeNewFileRecord(folder + "\\\xC3\x9C" "bel.TXT", bytesOf("neu"))}),
          {"APP"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("Preparing update of file \"" + greeting + "\": (ok)"), std::string::npos)
      << result.output;
  const TreeSnapshot expected = testsupport::treeOf({{greeting, version(2)},
                                                     {folder + "/", ""},
                                                     {folder + "/\xC3\x9C" "bel.TXT", "neu"},
                                                     {"BACKUP/", ""},
                                                     {"BACKUP/" + greeting, version(1)}});
  EXPECT_EQ(tree(), expected) << testsupport::describeDifferences(expected, tree());
  expectNoLeftovers();
}

// Names that Win32 reads as another file (a device, a name cut short, a
// pattern), in a patch made elsewhere: the applier refuses the patch with
// a message that names the file, before anything is written.
TEST_F(WindowsE2E, NamesWindowsCannotHoldAreRefusedBeforeAnythingIsWritten) {
  struct {
    const char* name;
    const char* backupFolder;
    const char* told;
  } const cases[] = {
      {"CON", "BACKUP", "CON"},           {"DOC\\aux.txt", "BACKUP", "DOC\\aux.txt"},
      {"x?y", "BACKUP", "x?y"},           {"p|q", "BACKUP", "p|q"},
      {"a<b", "BACKUP", "a<b"},           {"e*f", "BACKUP", "e*f"},
      {"trail. ", "BACKUP", "trail. "},   {"NEW.TXT", "SAVED.", "SAVED."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "APP");
    testsupport::writeFile(dir / "APP/A.TXT", version(1));
    const TreeSnapshot before = tree();
    ContainerModel model = modelOf({update("A.TXT", {1}, 2), builder::makeNewFileRecord(c.name, bytesOf("new"))});
    model.roots[0].backupFolderName = c.backupFolder;
    const RunResult result = run(model, {"APP"});
    EXPECT_EQ(result.exitStatus, 48) << result.output;
    EXPECT_NE(result.output.find(std::string("Error, this system cannot hold a file named \"") + c.told + "\"."),
              std::string::npos)
        << result.output;
    EXPECT_EQ(tree(), before) << testsupport::describeDifferences(before, tree());
    expectNoLeftovers();
  }
}

// Redirected output holds bytes: CR LF after every line, and the notice's
// code page 437 letters, shown as Latin-1, in UTF-8.
TEST_F(WindowsE2E, RedirectedOutputHasCrLfAndUtf8Letters) {
  fs::create_directories(dir / "APP");
  std::string notice = "Caf\x82 und Gr\x81\xE1" "e";
  notice += '\0';
  const RunResult result = run(modelOf({}, notice), {"-t", "APP"});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.rawOutput.find("Caf\xC3\xA9 und Gr\xC3\xBC\xC3\x9F" "e\r\n"), std::string::npos)
      << result.rawOutput;
  EXPECT_NE(result.rawOutput.find("Ok. Patch file applicable to \"APP\".\r\n"), std::string::npos)
      << result.rawOutput;
  for (size_t at = result.rawOutput.find('\n'); at != std::string::npos; at = result.rawOutput.find('\n', at + 1)) {
    ASSERT_GT(at, 0u);
    EXPECT_EQ(result.rawOutput[at - 1], '\r') << "a bare line feed at " << at;
  }
}

// Ctrl-C typed at the console reaches the control handler as the pending
// interrupt: the run ends at its next safe point with nothing changed.
TEST_F(WindowsE2E, CtrlCAtTheConsoleEndsTheRunWithNothingChanged) {
  testsupport::writeFile(dir / "APP/A.TXT", version(1));
  const TreeSnapshot before = tree();
  builder::PayloadOptions options;
  testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", modelOf({update("A.TXT", {1}, 2)}, "Notice"), options);
  bool interrupted = false;
  const testsupport::TerminalRun run = testsupport::runOnTerminal(
      dir.path(), {"APP"}, [&](const std::string& seen, pid_t, int terminal) {
        if (interrupted || testsupport::printedCharacters(seen).find("(y/n)") == std::string::npos) return;
        ASSERT_EQ(write(terminal, "\x03", 1), 1);
        interrupted = true;
      });
  const std::string printed = testsupport::printedCharacters(run.seen);
  EXPECT_TRUE(interrupted) << printed;
  ASSERT_TRUE(WIFEXITED(run.status)) << printed;
  EXPECT_EQ(WEXITSTATUS(run.status), 128 + 2) << printed;
  EXPECT_NE(printed.find("Interrupted.Nothingwaschanged."), std::string::npos) << printed;
  EXPECT_EQ(tree(), before) << testsupport::describeDifferences(before, tree());
  expectNoLeftovers();
}

// Another user swaps a folder of the run's PATCH0.TMP for a link to a
// folder outside the tree while the check pass rebuilds a large file in it;
// the outside folder holds files of the staged files' names. Wine shows a
// host's symbolic link to a directory as a reparse point (it makes no
// junction and no Windows link of its own), and the applier follows none
// below PATCH0.TMP: the outside folder stays as it was, whatever the run
// then comes to, and the tree's files are the old ones or the new ones.
TEST_F(WindowsE2E, AFolderOfTheTemporaryFolderSwappedForALinkLeadsNowhere) {
  std::string big(16u << 20, '\0');
  uint32_t state = 7;
  for (char& c : big) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  std::string newer = big;
  newer[100] ^= 1;
  testsupport::writeFile(dir / "V1/DOC/C.BIN", big);
  testsupport::writeFile(dir / "V2/DOC/C.BIN", newer);
  testsupport::writeFile(dir / "V1/DOC/B.TXT", version(1));
  testsupport::writeFile(dir / "V2/DOC/B.TXT", version(2));
  const RunResult built = testsupport::runProcess(
      QL_BUILDER_PATH, {"--old", "V1", "--new", "V2", "-o", "UPDATE.EXE", "--stub", testsupport::stubPath(), "--no-confirmation"},
      dir.path());
  ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;
  const TreeSnapshot oldTree = testsupport::snapshotTree(dir / "V1");
  const TreeSnapshot newTree = testsupport::snapshotTree(dir / "V2");
  const fs::path staged = dir / "APP/PATCH0.TMP/DOC";
  int swaps = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir / "APP");
    fs::remove_all(dir / "OUTSIDE");
    fs::remove_all(dir / "MOVED");
    fs::copy(dir / "V1", dir / "APP", fs::copy_options::recursive);
    testsupport::writeFile(dir / "OUTSIDE/C.BIN", "outside");
    testsupport::writeFile(dir / "OUTSIDE/B.TXT", "outside");
    const TreeSnapshot outside = testsupport::snapshotTree(dir / "OUTSIDE");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done) {
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(staged, error))) {
          fs::rename(staged, dir / "MOVED", error);
          if (!error) {
            fs::create_directory_symlink(dir / "OUTSIDE", staged, error);
            ++swaps;
            return;
          }
        }
      }
    });
    const RunResult result = runPatch({"APP"});
    done = true;
    swapper.join();
    ASSERT_TRUE(fs::is_directory(dir / "OUTSIDE")) << "the outside folder was removed\n" << result.output;
    EXPECT_EQ(testsupport::snapshotTree(dir / "OUTSIDE"), outside) << result.output;
    TreeSnapshot tree = testsupport::snapshotTree(dir / "APP");
    // The backup folder, and the run's folder where it keeps the link it
    // would not follow, are left out.
    std::erase_if(tree, [](const auto& entry) { return entry.first.rfind("DOC", 0) != 0; });
    EXPECT_TRUE(tree == oldTree || tree == newTree) << result.output << testsupport::describeDifferences(oldTree, tree);
  }
  EXPECT_GT(swaps, 0) << "no run was raced: the test proved nothing";
}

// A backup folder, or a folder in it, that is a link to a folder outside
// the tree (planted before the run): nothing is moved through it, and the
// run ends with nothing changed.
TEST_F(WindowsE2E, NothingIsMovedThroughALinkedBackupFolder) {
  for (const char* planted : {"BACKUP", "BACKUP/DOC"}) {
    SCOPED_TRACE(planted);
    fs::remove_all(dir / "APP");
    fs::remove_all(dir / "OUTSIDE");
    testsupport::writeFile(dir / "APP/DOC/B.TXT", version(1));
    testsupport::writeFile(dir / "OUTSIDE/B.TXT", "outside");
    fs::create_directories((dir / "APP" / planted).parent_path());
    fs::create_directory_symlink(dir / "OUTSIDE", dir / "APP" / planted);
    const TreeSnapshot outside = testsupport::snapshotTree(dir / "OUTSIDE");
    const RunResult result = run(modelOf({update("DOC\\B.TXT", {1}, 2)}), {"APP"});
    EXPECT_EQ(result.exitStatus, 8) << result.output;
    EXPECT_EQ(testsupport::snapshotTree(dir / "OUTSIDE"), outside) << result.output;
    EXPECT_EQ(testsupport::readFile(dir / "APP/DOC/B.TXT"), bytesOf(version(1)));
  }
}

// --target picks the stub beside qlbuild: qlpatch.exe for windows, qlpatch
// for posix.
TEST_F(WindowsE2E, QlbuildTargetWindowsPutsTheWindowsStubInFront) {
  const fs::path tools = dir / "TOOLS";
  fs::create_directories(tools);
  fs::copy_file(QL_BUILDER_PATH, tools / "qlbuild");
  fs::copy_file(testsupport::stubPath(), tools / "qlpatch.exe");
  testsupport::writeFile(dir / "V1/A.TXT", version(1));
  testsupport::writeFile(dir / "V2/A.TXT", version(2));
  testsupport::writeFile(dir / "V2/N.TXT", "new");
  testsupport::writeFile(dir / "APP/A.TXT", version(1));
  testsupport::writeFile(dir / "COMMENT.TXT", "No question, no key wait\n");
  testsupport::RunRequest build;
  build.program = (tools / "qlbuild").string();
  build.args = {"--old", "V1", "--new", "V2", "-o", "UPDATE.EXE", "--target", "windows",
                "--comment", "COMMENT.TXT", "--no-confirmation"};
  build.cwd = dir.path();
  const RunResult built = testsupport::runProcess(build);
  ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;
  ASSERT_TRUE(testsupport::isWindowsProgram((dir / "UPDATE.EXE").string()));
  build.args = {"--list", "UPDATE.EXE"};
  const RunResult listed = testsupport::runProcess(build);
  EXPECT_NE(listed.output.find("Stub: Windows applier"), std::string::npos) << listed.output;

  const RunResult applied = runPatch({"APP"});
  ASSERT_EQ(applied.exitStatus, 0) << applied.output;
  fs::remove_all(dir / "APP/BACKUP");
  EXPECT_EQ(tree(), testsupport::snapshotTree(dir / "V2"));

  build.args = {"--old", "V1", "--new", "V2", "-o", "POSIX.EXE", "--target", "posix"};
  const RunResult noPosixStub = testsupport::runProcess(build);
  EXPECT_EQ(noPosixStub.exitStatus, 3) << "no qlpatch beside this qlbuild: input missing";
  EXPECT_NE(noPosixStub.errorOutput.find("no POSIX stub found"), std::string::npos) << noPosixStub.errorOutput;
  EXPECT_FALSE(fs::exists(dir / "POSIX.EXE"));
}

}  // namespace
}  // namespace ql
