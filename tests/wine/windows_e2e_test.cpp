// What only the Windows applier shows, run under Wine as real patch files:
// a file that another program holds open cannot be replaced and the run
// rolls back; UTF-8 names reach the file system as the same letters; the
// output has CR LF line ends and the intro letters in UTF-8; Ctrl-C at the
// console is the pending interrupt; and qlbuild
// --target windows puts the Windows stub in front.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
std::string windowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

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

  testsupport::RunRequest request;
  request.program = (dir / "UPDATE.EXE").string();
  request.args = {"APP"};
  request.cwd = dir.path();
  request.envAdditions = {{"TMP", (dir / "TMP").string()}};
  const RunResult applied = testsupport::runProcess(request);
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
