// Interrupts: SIGINT, SIGTERM and SIGHUP end a run cleanly while nothing has
// changed yet (introduction and check pass), and are held back while files
// are moved into place (apply and rollback passes), so a signal can never
// leave a mixed tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"
#include "support/terminal_run.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using reliability::bytesOf;
using reliability::newFile;
using reliability::update;
using reliability::version;

// A patch of one update through a chain of two steps and one new file,
// written to dir/UPDATE.EXE.
fs::path samplePatch(const testsupport::ScratchDir& dir, bool withComment, bool asks) {
  return reliability::oneRootPatch(dir.path(), withComment ? "Signals" : "",
                                   {update("A.TXT", {1, 2}, 3), newFile("N.DAT", 1)}, asks);
}

// The target tree without anything but the files a user has.
testsupport::TreeSnapshot tree(const testsupport::ScratchDir& dir) {
  return testsupport::snapshotTree(dir / "APP");
}

// No ql file in TMP, no temporary folder in the target.
void expectNoLeftovers(const testsupport::ScratchDir& dir) {
  EXPECT_TRUE(fs::is_empty(dir / "TMP")) << "ql files left in TMP";
  for (const auto& entry : fs::recursive_directory_iterator(dir / "APP")) {
    EXPECT_EQ(entry.path().filename().string().find("PATCH"), std::string::npos) << entry.path();
  }
}

enum class Stage { Introduction, CheckPass, ApplyPass };

struct InProcessCase {
  const char* name;
  Stage stage;
  int signalNumber;
  int expectedStatus;
};

// A failing case names itself instead of showing its bytes.
void PrintTo(const InProcessCase& c, std::ostream* os) { *os << c.name; }

class SignalInProcess : public ::testing::TestWithParam<InProcessCase> {};

TEST_P(SignalInProcess, EndsCleanlyBeforeChangesAndIsHeldDuringThem) {
  testsupport::ScratchDir dir;
  const fs::path patch = samplePatch(dir, GetParam().stage != Stage::Introduction, false);
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  const testsupport::TreeSnapshot before = tree(dir);

  // A clean run tells where each stage's file operations begin.
  int arrival = 0;
  if (GetParam().stage != Stage::Introduction) {
    ScriptedPlatform probe;
    probe.setEnvironment("TMP", (dir / "TMP").string());
    ASSERT_EQ(reliability::runInProcess(probe, patch, dir / "APP"), 0);
    const auto& operations = probe.fileOperations();
    const auto first = [&](std::initializer_list<FileOperation> kinds, const char* part) {
      return std::find_if(operations.begin(), operations.end(), [&](const FileOperationRecord& r) {
               return std::find(kinds.begin(), kinds.end(), r.operation) != kinds.end() &&
                      r.path.find(part) != std::string::npos;
             }) - operations.begin();
    };
    // During the check pass: right after the chain's first step made its
    // intermediate file.
    // During the apply pass: right after the first file went to the backup.
    arrival = static_cast<int>(GetParam().stage == Stage::CheckPass
                                   ? first({FileOperation::Create}, "QLNTMP") + 1
                                   : first({FileOperation::Rename, FileOperation::Link}, "BACKUP") + 1);
    fs::remove_all(dir / "APP");
    testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  }

  ScriptedPlatform host;
  host.setEnvironment("TMP", (dir / "TMP").string());
  host.interruptAfter(arrival, GetParam().signalNumber);
  EXPECT_EQ(reliability::runInProcess(host, patch, dir / "APP"), GetParam().expectedStatus)
      << host.output();
  expectNoLeftovers(dir);
  if (GetParam().stage == Stage::ApplyPass) {
    EXPECT_EQ(testsupport::readFile(dir / "APP/A.TXT"), bytesOf(version("A.TXT", 3)));
    EXPECT_EQ(testsupport::readFile(dir / "APP/N.DAT"), bytesOf(version("N.DAT", 1)));
    EXPECT_NE(host.output().find("Ok, patch file applied with SUCCESS!"), std::string::npos);
    EXPECT_NE(host.output().find("Interrupt received"), std::string::npos) << host.output();
  } else {
    // The chain stopped between its steps: its second step never ran.
    for (const FileOperationRecord& operation : host.fileOperations()) {
      EXPECT_FALSE(operation.operation == FileOperation::Create &&
                   operation.path.find("A.TXT") != std::string::npos)
          << "a step ran after the interrupt: " << operation.path;
    }
    EXPECT_EQ(tree(dir), before) << testsupport::describeDifferences(before, tree(dir));
    EXPECT_NE(host.output().find("Interrupted. Nothing was changed."), std::string::npos)
        << host.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    SignalStages, SignalInProcess,
    ::testing::Values(InProcessCase{"sigint_in_key_wait", Stage::Introduction, SIGINT, 130},
                      InProcessCase{"sigterm_in_check_pass", Stage::CheckPass, SIGTERM, 143},
                      InProcessCase{"sighup_in_check_pass", Stage::CheckPass, SIGHUP, 129},
                      InProcessCase{"sigint_held_in_apply_pass", Stage::ApplyPass, SIGINT, 0}),
    [](const ::testing::TestParamInfo<InProcessCase>& info) {
      return std::string(info.param.name);
    });

struct BinaryCase {
  const char* name;
  bool withComment;  // a comment: the question instead of the key wait
  const char* prompt;
  int signalNumber;
};

void PrintTo(const BinaryCase& c, std::ostream* os) { *os << c.name; }

class SignalRealBinary : public ::testing::TestWithParam<BinaryCase> {};

// The real stub on a terminal: the signal comes while it waits for the
// user, and the run must end with 128 + the signal, the terminal back in
// its usual mode and nothing left behind.
TEST_P(SignalRealBinary, SignalWhileWaitingForTheUser) {
  testsupport::ScratchDir dir;
  samplePatch(dir, GetParam().withComment, true);
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  const testsupport::TreeSnapshot before = tree(dir);

  bool signalSent = false;
  const testsupport::TerminalRun run = testsupport::runOnTerminal(
      dir.path(), {"APP"}, [&](const std::string& seen, pid_t child, int) {
        if (signalSent || seen.find(GetParam().prompt) == std::string::npos) return;
        ASSERT_EQ(kill(child, GetParam().signalNumber), 0);
        signalSent = true;
      });
  const std::string& seen = run.seen;
  const int status = run.status;
  const bool readable = run.settingsReadable;
  const struct termios& after = run.settings;
  ASSERT_TRUE(signalSent) << seen;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself: " << seen;
  EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam().signalNumber) << seen;
  if (readable) {
    EXPECT_TRUE(after.c_lflag & ECHO) << "echo not restored";
    EXPECT_TRUE(after.c_lflag & ICANON) << "line mode not restored";
  }
  EXPECT_EQ(tree(dir), before);
  expectNoLeftovers(dir);
}

INSTANTIATE_TEST_SUITE_P(
    SignalWaits, SignalRealBinary,
    ::testing::Values(BinaryCase{"sigint_in_key_wait", false, "Press any key", SIGINT},
                      BinaryCase{"sigterm_in_question", true, "(y/n)", SIGTERM}),
    [](const ::testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

struct LockWaitCase {
  const char* name;
  int signalNumber;
  bool typed;  // Ctrl-C typed on the terminal rather than a signal sent
};

void PrintTo(const LockWaitCase& c, std::ostream* os) { *os << c.name; }

class SignalDuringLockWait : public ::testing::TestWithParam<LockWaitCase> {};

// Another process holds the target directory's lock, so the run waits for
// it. A signal there ends the run at once, with 128 + the signal and
// nothing changed, as it does anywhere before the first move.
TEST_P(SignalDuringLockWait, EndsTheWaitAtOnce) {
  testsupport::ScratchDir dir;
  samplePatch(dir, true, false);
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  const testsupport::TreeSnapshot before = tree(dir);
  const int held = open((dir / "APP").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  // A run that goes on waiting is killed 5 s after the signal, and fails.
  std::atomic<pid_t> waiting{0};
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    while (waiting == 0 && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ended && waiting != 0) kill(waiting, SIGKILL);
  });
  const testsupport::TerminalRun run = testsupport::runOnTerminal(
      dir.path(), {"APP"}, [&](const std::string& seen, pid_t child, int terminal) {
        if (waiting != 0 || seen.find("Waiting for another run") == std::string::npos) return;
        waiting = child;
        if (GetParam().typed) {
          ASSERT_EQ(write(terminal, "\x03", 1), 1);
        } else {
          ASSERT_EQ(kill(child, GetParam().signalNumber), 0);
        }
      });
  ended = true;
  watchdog.join();
  close(held);
  ASSERT_NE(waiting, 0) << run.seen;
  ASSERT_TRUE(WIFEXITED(run.status)) << "killed, still waiting after the signal: " << run.seen;
  EXPECT_EQ(WEXITSTATUS(run.status), 128 + GetParam().signalNumber) << run.seen;
  EXPECT_NE(testsupport::printedCharacters(run.seen).find("Interrupted.Nothingwaschanged."),
            std::string::npos)
      << run.seen;
  EXPECT_EQ(tree(dir), before) << testsupport::describeDifferences(before, tree(dir));
  expectNoLeftovers(dir);
}

INSTANTIATE_TEST_SUITE_P(
    LockWaits, SignalDuringLockWait,
    ::testing::Values(LockWaitCase{"sigint", SIGINT, false}, LockWaitCase{"sigterm", SIGTERM, false},
                      LockWaitCase{"sighup", SIGHUP, false},
                      LockWaitCase{"ctrl_c_typed", SIGINT, true}),
    [](const ::testing::TestParamInfo<LockWaitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ql
