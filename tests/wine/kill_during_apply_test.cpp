// The Windows applier killed at many moments of its apply pass over a tree
// of a few hundred files, under Wine, while a watcher looks at every target
// path that exists before and after the run: no instant may find one
// missing (the target is hard-linked into BACKUP and the staged file moved
// over it in one step). A run after each kill ends with the new tree and
// every old copy in BACKUP, and removes the killed run's PATCHn.TMP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability/sample_patches.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

// Looks at every watched path over and over on a thread of its own until
// stopped, and keeps each one it ever found missing.
class Watcher {
 public:
  explicit Watcher(std::vector<std::string> paths) : paths_(std::move(paths)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (const std::string& path : paths_) {
          if (access(path.c_str(), F_OK) != 0) missing_.insert(path);
        }
        ++rounds_;
      }
    });
  }
  // Stops the watch; the paths found missing.
  std::set<std::string> finish() {
    stop_ = true;
    thread_.join();
    return missing_;
  }
  int rounds() const { return rounds_; }

 private:
  std::vector<std::string> paths_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::set<std::string> missing_;
  std::thread thread_;
};

// Starts UPDATE.EXE APP under Wine in `dir`, waits until the apply pass has
// begun (the backup folder appears), lets it run `delay` more and kills the
// Wine process. Returns the status waitpid gave.
int killDuringApply(const fs::path& dir, std::chrono::milliseconds delay) {
  const pid_t child = reliability::startQuietly(dir, {testsupport::windowsLauncher(), "UPDATE.EXE", "APP"});
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dir / "APP/BACKUP") && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::this_thread::sleep_for(delay);
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return status;
}

TEST(WineKillDuringApply, NoTargetPathIsEverMissingAndARerunMakesTheTreeNew) {
  QL_ONLY_UNDER_WINE();
  testsupport::ScratchDir dir;
  const reliability::Scenario s = reliability::largeTree();
  reliability::buildLargeTreePatch(dir.path(), s);
  fs::create_directories(dir / "TMP");
  std::vector<std::string> watched;
  for (const auto& [name, content] : s.before) {
    if (s.after.count(name)) watched.push_back((dir / "APP" / name).string());
  }
  const auto watchedKill = [&](int millis) {
    Watcher watcher(watched);
    const int status = killDuringApply(dir.path(), std::chrono::milliseconds(millis));
    const std::set<std::string> missing = watcher.finish();
    EXPECT_EQ(missing, std::set<std::string>{}) << "over " << watcher.rounds() << " rounds of the watch";
    return status;
  };
  // Windows keeps the name of an open temporary file, so the killed run's
  // files stay in TMP; the run after it must leave none of its own.
  const auto killedRunsOwn = [&] {
    std::set<fs::path> killedRunsFiles;
    for (const auto& entry : fs::directory_iterator(dir / "TMP")) killedRunsFiles.insert(entry.path());
    return [killedRunsFiles](const fs::path& path) { return killedRunsFiles.count(path) > 0; };
  };
  const reliability::KillTally tally = reliability::killEachTime(
      s, dir.path(), {0, 5, 10, 20, 35, 50, 75, 100, 150, 250}, "ms", watchedKill, killedRunsOwn);
  std::printf("[ kill under Wine ] %d of 10 kills landed before the run ended, %d of them with the"
              " tree partly replaced\n", tally.landed, tally.partlyNew);
  EXPECT_GT(tally.partlyNew, 0) << "no kill came in the middle of the apply pass";
}

}  // namespace
}  // namespace ql
