// A run of another patch (A) died between linking a target into the backup
// folder and renaming its new version over it, and left its PATCH0.TMP.
// The next patch (B) must not fail on that file on every run, and A's
// folder, staged files and journal must not stay in the tree for good.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dosfs/file_pool.h"
#include "engine/run_journal.h"
#include "format/bytes.h"
#include "support/record_builders.h"
#include "platform/posix_platform.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using builder::bytesOf;

std::string version(int n) {
  std::string text;
  for (int line = 0; line < 20000; ++line) {
    text += "line " + std::to_string(line) + (line % 89 == n ? " changed" : "") + "\n";
  }
  return text + "version " + std::to_string(n);
}

// The journals of patch A's run, as it writes them: its folder stamp, and
// the moving list naming its first record.
void writeForeignJournals(const fs::path& folder) {
  PosixPlatform host;
  FilePool pool(host);
  pool.resetPool();
  const PatchIdentity patchA{123456, 654321, 0xA5A5A5A5};
  const DosString path(folder.string());
  JournalWriter stamp;
  ASSERT_TRUE(stamp.begin(pool, path, kFolderStampName, JournalKind::FolderStamp, 0, patchA));
  ASSERT_TRUE(stamp.finish());
  JournalWriter moves;
  ASSERT_TRUE(moves.begin(pool, path, kMovingListName, JournalKind::MovingList, 0, patchA));
  moves.add(0);
  ASSERT_TRUE(moves.finish());
  ASSERT_TRUE(pool.finishSyncs());
}

TEST(ForeignRunE2E, AnotherPatchsCrashedRunNeitherBlocksNorStays) {
  QL_SKIP_UNDER_WINE("hard links and the POSIX journal set-up");
  testsupport::ScratchDir dir;
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/SUB/F.TXT", version(1));
  // What A's run left: F.TXT also named in BACKUP, its staged v2 and its
  // journals in PATCH0.TMP.
  fs::create_directories(dir / "APP/BACKUP/SUB");
  fs::create_hard_link(dir / "APP/SUB/F.TXT", dir / "APP/BACKUP/SUB/F.TXT");
  testsupport::writeFile(dir / "APP/PATCH0.TMP/SUB/F.TXT", version(2));
  writeForeignJournals(dir / "APP/PATCH0.TMP");

  builder::ContainerModel model;
  model.comment = bytesOf("Patch B");
  model.roots.push_back({});
  model.roots[0].records = {
      builder::makeUpdateRecord("SUB\\F.TXT", {bytesOf(version(1)), bytesOf(version(2))},
                                bytesOf(version(3)))};
  builder::PayloadOptions options;
  options.noConfirmation = true;
  testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  for (int run = 0; run < 2; ++run) {
    const testsupport::RunResult result = testsupport::runProcess(
        "./UPDATE.EXE", {"APP"}, dir.path(), {{"TMP", (dir / "TMP").string()}});
    ASSERT_EQ(result.exitStatus, 0) << "run " << run << "\n" << result.output;
  }
  EXPECT_EQ(testsupport::readFile(dir / "APP/SUB/F.TXT"), bytesOf(version(3)));
  EXPECT_FALSE(fs::exists(dir / "APP/PATCH0.TMP")) << "patch A's folder stayed";
  EXPECT_FALSE(fs::exists(dir / "APP/PATCH1.TMP"));
  // The backup folder holds the user's v1, whole (the second run of B
  // found F.TXT up to date and moved nothing).
  EXPECT_EQ(testsupport::readFile(dir / "APP/BACKUP/SUB/F.TXT"), bytesOf(version(1)));
}

}  // namespace
}  // namespace ql
