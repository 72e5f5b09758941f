// The double-click path: a patch started the way Explorer starts it, in a
// console window of its own (`start /unix` under Wine, on a headless X
// server), is answered by keys typed into that window, updates the folder
// it lies in, and then holds the window open ("Press any key to close this
// window.") until one more key comes. Skipped where Xvfb or xdotool is
// missing. A failing run leaves a screenshot of the screen behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/sample_files.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using builder::bytesOf;
using testsupport::RunResult;
using testsupport::version;
using Clock = std::chrono::steady_clock;

// True when the child ended within `limit`; its status in `*status`.
bool waitFor(pid_t child, std::chrono::milliseconds limit, int* status) {
  const auto deadline = Clock::now() + limit;
  do {
    if (waitpid(child, status, WNOHANG) == child) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return false;
}

// Polls `done` every 100 ms for at most `limit`.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A headless X server on a display number it picks itself.
class HeadlessDisplay {
 public:
  HeadlessDisplay() {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return;
    server_ = testsupport::spawnProcess({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {},
                    {}, pipeEnds[1]);
    close(pipeEnds[1]);
    std::string number;
    char c = 0;
    while (read(pipeEnds[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipeEnds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~HeadlessDisplay() {
    if (server_ <= 0) return;
    kill(server_, SIGTERM);
    int status = 0;
    waitpid(server_, &status, 0);
  }
  const std::string& name() const { return name_; }  // "" when it did not start

 private:
  pid_t server_ = -1;
  std::string name_;
};

class DoubleClick : public ::testing::Test {
 protected:
  void SetUp() override {
    QL_ONLY_UNDER_WINE();
    if (!testsupport::onPath("Xvfb") || !testsupport::onPath("xdotool")) {
      GTEST_SKIP() << "Xvfb or xdotool is missing (scripts/install-deps installs xvfb and xdotool)";
    }
  }

  // Runs xdotool on the display; its output.
  RunResult xdotool(const std::string& arguments) {
    return testsupport::runProcess("/bin/sh", {"-c", "xdotool " + arguments}, {},
                                   {{"DISPLAY", display.name()}});
  }

  // The console window that Wine opened for the patch, "" while there is none.
  std::string consoleWindow() {
    const RunResult found = xdotool("search --onlyvisible --name 'UPDATE.EXE'");
    return found.output.substr(0, found.output.find('\n'));
  }

  void typeInto(const std::string& window, const std::string& keys) {
    xdotool("windowfocus --sync " + window);
    xdotool("type --window " + window + " '" + keys + "'");
  }

  HeadlessDisplay display;
  testsupport::ScratchDir dir;
};

TEST_F(DoubleClick, AConsoleWindowOfItsOwnIsAnsweredUpdatesItsFolderAndWaitsForTheClosingKey) {
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/A.TXT", version(1));
  builder::ContainerModel model;
  model.text = bytesOf("Double-click update");
  model.comment = bytesOf("Started from Explorer");
  model.roots.push_back({});
  model.roots[0].records = {testsupport::update("A.TXT", {1}, 2)};
  testsupport::buildPatchFile(dir / "APP", "UPDATE.EXE", model);
  // A prefix of its own: the other Wine tests' server has no display.
  const fs::path prefix = fs::path(testsupport::stubPath()).parent_path() / "wineprefix-display";
  const std::vector<std::string> environment = {"DISPLAY=" + display.name(),
                                                "QL_WINEPREFIX=" + prefix.string(),
                                                "TMP=" + (dir / "TMP").string()};
  const pid_t started = testsupport::spawnProcess({testsupport::windowsLauncher(), "start", "/wait", "/unix", (dir / "APP/UPDATE.EXE").string()},
                              environment, dir / "APP");

  std::string window;
  const bool opened = within(std::chrono::seconds(90), [&] {
    window = consoleWindow();
    return !window.empty() && fs::exists(dir / "TMP/ql0");
  });
  EXPECT_TRUE(opened) << "no console window with the patch in it";
  // Keys typed before the question are dropped, so the answer is typed
  // once it is asked, and again should it have come too early.
  bool applied = false;
  for (int attempt = 0; opened && attempt < 5 && !applied; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt == 0 ? 700 : 0));
    typeInto(window, "y");
    applied = within(std::chrono::seconds(5), [&] { return fs::exists(dir / "APP/BACKUP/A.TXT"); });
  }
  EXPECT_TRUE(applied) << "the answer did not reach the patch";
  int status = 0;
  bool ended = false;
  if (applied) {
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return fs::is_empty(dir / "TMP"); }));
    EXPECT_EQ(testsupport::readFile(dir / "APP/A.TXT"), bytesOf(version(2)));
    EXPECT_EQ(testsupport::readFile(dir / "APP/BACKUP/A.TXT"), bytesOf(version(1)));
    // Done, and holding the window until a key comes.
    EXPECT_FALSE(waitFor(started, std::chrono::milliseconds(2000), &status))
        << "the window closed without waiting for a key";
    EXPECT_EQ(consoleWindow(), window);
    typeInto(window, " ");
    ended = waitFor(started, std::chrono::seconds(20), &status);
    EXPECT_TRUE(ended) << "the closing key did not end the run";
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return consoleWindow().empty(); }));
  }
  if (HasFailure()) {
    const fs::path shot = fs::temp_directory_path() / ("ql-double-click-" + std::to_string(getpid()) + ".png");
    testsupport::runProcess("/bin/sh", {"-c", "import -window root '" + shot.string() + "'"}, {},
                            {{"DISPLAY", display.name()}});
    ADD_FAILURE() << "the screen as it was: " << shot;
  }
  if (!ended) {
    kill(started, SIGKILL);
    waitpid(started, &status, 0);
  }
  testsupport::runProcess(testsupport::windowsLauncher(), {"--stop"}, {}, {{"QL_WINEPREFIX", prefix.string()}});
}

}  // namespace
}  // namespace ql
