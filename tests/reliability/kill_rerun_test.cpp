// The real stub killed with SIGKILL in the middle of its apply pass over a
// tree of a few hundred files, then run again. Right after the kill no file
// may be missing; the run after it must end with 0, the new version of every
// file in place, and an old copy of every replaced or obsolete file in
// BACKUP, with nothing temporary left anywhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "reliability/sample_patches.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

// Starts ./UPDATE.EXE APP in `dir`, waits until the apply pass has begun
// (the backup folder appears), lets it run `delay` more and kills it.
// Returns the status waitpid gave.
int killDuringApply(const fs::path& dir, std::chrono::microseconds delay) {
  const pid_t child = reliability::startQuietly(dir, {"./UPDATE.EXE", "APP"});
  int status = 0;
  while (!fs::exists(dir / "APP/BACKUP")) {
    if (waitpid(child, &status, WNOHANG) == child) return status;
  }
  std::this_thread::sleep_for(delay);
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return status;
}

TEST(KillAndRerun, EveryKillInTheApplyPassLeavesATreeThatARerunMakesNew) {
  testsupport::ScratchDir dir = testsupport::ScratchDir::inMemory();
  const reliability::Scenario s = reliability::largeTree();
  reliability::buildLargeTreePatch(dir.path(), s);
  fs::create_directories(dir / "TMP");
  const reliability::KillTally tally = reliability::killEachTime(
      s, dir.path(), {0, 200, 1000, 3000, 10000, 30000}, "us",
      [&](int micros) { return killDuringApply(dir.path(), std::chrono::microseconds(micros)); },
      [] { return [](const fs::path&) { return false; }; });
  std::printf("[ kill and re-run ] %d of 6 kills landed before the run ended, %d of them with the tree"
              " partly replaced\n", tally.landed, tally.partlyNew);
  EXPECT_GT(tally.landed, 0) << "no kill came while the applier was still at work";
}

}  // namespace
}  // namespace ql
