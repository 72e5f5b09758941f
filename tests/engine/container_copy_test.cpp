/*
 * Copies runs of bytes from an open container file into another file and checks the success flag,
 * the bytes that arrive and where the container's cursor stops. A test calls openContainer first
 * and then copyInto, which runs copyContainerToFile on a fresh output file and reads it back. The
 * container handle lives in patch_, which context_ passes to the code under test, so the cursor
 * carries over from one copy to the next until the handle is closed.
 */
#include "engine/container_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "dosfs/file_pool.h"
#include "platform/posix_platform.h"
#include "platform/target_limits.h"
#include "shell/console.h"
#include "shell/settings.h"
#include "support/byte_patterns.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

using testsupport::patternBytes;

using testsupport::Bytes;

class ContainerCopyTest : public ::testing::Test {
 protected:
  ContainerCopyTest()
      : pool_(platform_),
        console_(platform_),
        context_{platform_, pool_, console_, settings_, patch_} {
    pool_.resetPool();
  }
  ~ContainerCopyTest() override {
    // Zero stands for no open container, so a test that closes its own must also reset the field.
    if (patch_.containerFile != 0) pool_.closeFile(patch_.containerFile);
  }

  void openContainer(const Bytes& content) {
    const auto path = scratch_ / "container";
    testsupport::writeFile(path, content);
    patch_.containerFile = pool_.openExisting(DosString(path.string()));
    ASSERT_NE(patch_.containerFile, 0);
  }

  // Copies into a fresh file (or a read-only one, whose writes all fail)
  // and returns what the file holds afterwards.
  Bytes copyInto(int32_t length, bool& copied, bool readOnly = false) {
    const auto path = scratch_ / (std::to_string(++files_) + ".out");
    FileHandle file = 0;
    if (readOnly) {
      testsupport::writeFile(path, Bytes{});
      file = pool_.openExisting(DosString(path.string()));
    } else {
      file = pool_.createNew(DosString(path.string()));
    }
    EXPECT_NE(file, 0);
    copied = copyContainerToFile(context_, length, file);
    pool_.closeFile(file);
    return testsupport::readFile(path);
  }

  testsupport::ScratchDir scratch_;
  PosixPlatform platform_;
  FilePool pool_;
  ConsoleWriter console_;
  Settings settings_;
  PatchState patch_;
  // Declared after the members it is built from, because members are initialised in declaration
  // order.
  ContainerContext context_;
  int files_ = 0;
};

TEST_F(ContainerCopyTest, CopiesFromTheCursorInChunks) {
  struct Case {
    size_t containerSize;
    int32_t length;
    bool copied;
    size_t fileSize;  // bytes that reach the file
    int32_t cursor;   // container position afterwards
  };
  constexpr uint32_t chunk = kBulkChunkSize;
  constexpr int32_t whole = static_cast<int32_t>(chunk);
  // In the short row the cursor still moves by the half chunk that was read, though only the first
  // chunk is written. Likewise 200 out of 100 bytes leaves the cursor at 100 and the file empty.
  const Case cases[] = {
      {3 * chunk, 3 * whole, true, 3 * chunk, 3 * whole},
      {3 * chunk, whole, true, chunk, whole},
      {3 * chunk, 2 * whole + 1, true, 2 * chunk + 1, 2 * whole + 1},
      {3 * chunk, 0, true, 0, 0},
      {3 * chunk, -5, true, 0, 0},
      // The second chunk comes up short: the first one is in the file.
      {chunk + chunk / 2, 3 * whole, false, chunk, whole + whole / 2},
      {100, 200, false, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " of " + std::to_string(c.containerSize));
    const Bytes content = patternBytes(c.containerSize);
    openContainer(content);
    bool copied = false;
    const Bytes file = copyInto(c.length, copied);
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(file, Bytes(content.begin(), content.begin() + c.fileSize));
    EXPECT_EQ(pool_.filePosition(patch_.containerFile), c.cursor);
    pool_.closeFile(patch_.containerFile);
    // Keeps the destructor from closing the same handle again.
    patch_.containerFile = 0;
  }
}

TEST_F(ContainerCopyTest, ConsecutiveCopiesContinueAtTheCursor) {
  const Bytes content = patternBytes(3000);
  openContainer(content);
  bool first = false;
  bool second = false;
  const Bytes a = copyInto(1500, first);
  const Bytes b = copyInto(1200, second);
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(a, Bytes(content.begin(), content.begin() + 1500));
  EXPECT_EQ(b, Bytes(content.begin() + 1500, content.begin() + 2700));
}

TEST_F(ContainerCopyTest, FailedWriteFails) {
  openContainer(patternBytes(100));
  // Starts as true so that the false expected below must come from the copy. The container holds
  // more than the 50 bytes asked for, so only the write can fail.
  bool copied = true;
  EXPECT_TRUE(copyInto(50, copied, true).empty());
  EXPECT_FALSE(copied);
}

}  // namespace
}  // namespace ql
