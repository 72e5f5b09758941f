// The POSIX layer's background syncs: what finishSyncs reports and when.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/posix_platform.h"
#include "platform/posix_sync_workers.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

std::string dos(const std::filesystem::path& path) { return testsupport::backslashed(path.string()); }

TEST(PosixSyncWorkers, NothingPendingFinishesTrue) {
  PosixPlatform host;
  EXPECT_TRUE(host.finishSyncs());
  EXPECT_TRUE(host.finishSyncs());
}

// A pipe cannot be fsynced: the failure comes back from the next wait,
// only once, and the caller's own descriptor stays usable.
TEST(PosixSyncWorkers, AFailedSyncFailsTheNextWaitOnly) {
  PosixPlatform host;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_TRUE(host.syncHandle(ends[1]));
  EXPECT_FALSE(host.finishSyncs());
  EXPECT_TRUE(host.finishSyncs());
  EXPECT_EQ(write(ends[1], "x", 1), 1);
  close(ends[0]);
  close(ends[1]);
}

// Far more syncs than the queue holds, files and directories mixed, one of
// them failing among them: all are done by the wait, and each descriptor
// handed over is closed again.
TEST(PosixSyncWorkers, ManyQueuedSyncsAllComplete) {
  testsupport::ScratchDir scratch;
  PosixPlatform host;
  const int probe = open("/dev/null", O_RDONLY);
  close(probe);
  const int handle = host.createExclusive(dos(scratch / "F").c_str());
  ASSERT_GE(handle, 0);
  ASSERT_EQ(host.writeBytes(handle, "data", 4), 4);
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(host.syncHandle(handle));
    EXPECT_TRUE(host.syncDirectory(dos(scratch.path()).c_str()));
  }
  EXPECT_TRUE(host.finishSyncs());
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(posix_sync::syncLater(dup(handle)));
  EXPECT_TRUE(host.syncHandle(ends[0]));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(posix_sync::syncLater(dup(handle)));
  EXPECT_FALSE(host.finishSyncs());
  close(ends[0]);
  close(ends[1]);
  EXPECT_TRUE(host.closeHandle(handle));
  // No descriptor of the syncs is left open: the lowest free one is the
  // one that was free before.
  const int next = open("/dev/null", O_RDONLY);
  EXPECT_EQ(next, probe);
  close(next);
}

// A directory that cannot be opened fails the call itself, not the wait.
TEST(PosixSyncWorkers, AMissingDirectoryFailsAtOnce) {
  testsupport::ScratchDir scratch;
  PosixPlatform host;
  EXPECT_FALSE(host.syncDirectory(dos(scratch / "MISSING").c_str()));
  EXPECT_TRUE(host.finishSyncs());
}

}  // namespace
}  // namespace ql
