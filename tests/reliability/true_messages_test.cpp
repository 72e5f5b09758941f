// Faults that leave the tree whole must also tell the user what happened:
// the message chosen fits the fault. On the scripted host, which can make
// the fault happen at the one moment that matters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using namespace reliability;

// What the tree holds afterwards.
enum class Outcome {
  AsBefore,     // every file as it was
  NothingMoved, // A.TXT as it was, no backup folder (another program cut B.TXT)
  Applied       // the run went through
};

struct FaultCase {
  const char* name;
  std::function<void(ScriptedPlatform&, const fs::path& app)> arrange;
  int expectedStatus;
  const char* expectedText;  // part of the message that fits
  Outcome outcome;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FittingMessage : public ::testing::TestWithParam<FaultCase> {};

// A file larger than the host's read window, so that the rebuild reads it
// from the disk again, after the check pass found its version.
std::string large(int n) {
  std::string text;
  for (int line = 0; line < 12000; ++line) {
    text += "B line " + std::to_string(line) + (line % 331 == n ? " changed" : "") + "\n";
  }
  return text;
}

// A.TXT and SUB\B.TXT are updated in that order, so a fault at B.TXT has
// A.TXT to roll back.
TEST_P(FittingMessage, IsChosenAndTheTreeStaysWhole) {
  testsupport::ScratchDir dir;
  builder::ContainerModel model;
  model.text = bytesOf("Messages");
  model.roots.resize(1);
  model.roots[0].records = {
      update("A.TXT", {1}, 2),
      builder::makeUpdateRecord("SUB\\B.TXT", {bytesOf(large(1))}, bytesOf(large(2)))};
  builder::PayloadOptions options;
  options.noConfirmation = true;
  const fs::path patch = testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  testsupport::writeFile(dir / "APP/SUB/B.TXT", large(1));
  const testsupport::TreeSnapshot before = testsupport::snapshotTree(dir / "APP");

  ScriptedPlatform host;
  host.setEnvironment("TMP", (dir / "TMP").string());
  GetParam().arrange(host, dir / "APP");
  const int status = reliability::runInProcess(host, patch, dir / "APP");
  EXPECT_EQ(status, GetParam().expectedStatus) << host.output();
  std::string printed;
  for (char c : host.output()) printed += c == '\n' ? ' ' : c;
  EXPECT_NE(printed.find(GetParam().expectedText), std::string::npos) << host.output();
  const testsupport::TreeSnapshot after = testsupport::snapshotTree(dir / "APP");
  switch (GetParam().outcome) {
    case Outcome::AsBefore:
      EXPECT_EQ(after, before) << testsupport::describeDifferences(before, after);
      break;
    case Outcome::NothingMoved:
      EXPECT_EQ(testsupport::readFile(dir / "APP/A.TXT"), bytesOf(version("A.TXT", 1)));
      EXPECT_FALSE(fs::exists(dir / "APP/BACKUP"));
      EXPECT_FALSE(fs::exists(dir / "APP/PATCH0.TMP"));
      break;
    case Outcome::Applied:
      EXPECT_EQ(testsupport::readFile(dir / "APP/SUB/B.TXT"), bytesOf(large(2)));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FittingMessage,
    ::testing::Values(
        // Another program cuts SUB\B.TXT after the check pass found it to
        // be version 1 and before the delta read it: a changed source.
        FaultCase{"source_cut_while_rebuilt",
                  [](ScriptedPlatform& host, const fs::path& app) {
                    host.cutWhenCreated("PATCH0.TMP/SUB/B.TXT", app / "SUB/B.TXT", 100);
                  },
                  38, "Internal file handling error!", Outcome::NothingMoved},
        // No inode left for BACKUP\SUB: the disk is full.
        FaultCase{"no_inode_for_the_backup_folder",
                  [](ScriptedPlatform& host, const fs::path&) {
                    host.noRoomForDirectories("BACKUP/SUB");
                  },
                  39, "Error, disk full.", Outcome::AsBefore},
        // An access list that cannot be given to the staged B.TXT: the
        // record fails as for an unwritable target, and A.TXT goes back.
        FaultCase{"access_list_refused",
                  [](ScriptedPlatform& host, const fs::path&) {
                    host.answerAttributeCopy("PATCH0.TMP/SUB/B.TXT", AttributeCopy::Refused);
                  },
                  7, "Error, access denied to replace file with update.", Outcome::AsBefore},
        // A user attribute lost: told, and the run goes on.
        FaultCase{"user_attribute_lost",
                  [](ScriptedPlatform& host, const fs::path&) {
                    host.answerAttributeCopy("PATCH0.TMP/SUB/B.TXT", AttributeCopy::SomeLost);
                  },
                  0, "Warning, not every extended attribute of \"SUB\\B.TXT\" could be kept.",
                  Outcome::Applied}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// On a host without hard links the target is renamed into the backup
// folder. When that rename is refused, the record fails with 7 and the
// backup folder levels made for it go again: the tree is as it was.
TEST(RefusedMoveToBackup, FailsWithSevenAndLeavesNoBackupLevels) {
  testsupport::ScratchDir dir;
  builder::ContainerModel model;
  model.roots.resize(1);
  model.roots[0].records = {update("SUB\\B.TXT", {1}, 2)};
  builder::PayloadOptions options;
  options.noConfirmation = true;
  const fs::path patch = testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  const auto runWith = [&](ScriptedPlatform& host, int failing) {
    fs::remove_all(dir / "APP");
    fs::remove_all(dir / "TMP");
    fs::create_directories(dir / "TMP");
    testsupport::writeFile(dir / "APP/SUB/B.TXT", version("SUB\\B.TXT", 1));
    host.setEnvironment("TMP", (dir / "TMP").string());
    host.withoutHardLinks();
    host.failOperation(failing);
    return reliability::runInProcess(host, patch, dir / "APP");
  };
  ScriptedPlatform clean;
  ASSERT_EQ(runWith(clean, 0), 0) << clean.output();
  int toBackup = 0;
  for (int n = 1; n <= static_cast<int>(clean.fileOperations().size()) && toBackup == 0; ++n) {
    const FileOperationRecord& record = clean.fileOperations()[n - 1];
    const bool fromTarget = reliability::slashed(record.path).find("APP/SUB/B.TXT > ") != std::string::npos;
    if (record.operation == FileOperation::Rename && fromTarget) toBackup = n;
  }
  ASSERT_NE(toBackup, 0);

  ScriptedPlatform refused;
  EXPECT_EQ(runWith(refused, toBackup), msg::ReplaceAccessDenied) << refused.output();
  EXPECT_EQ(testsupport::readFile(dir / "APP/SUB/B.TXT"), bytesOf(version("SUB\\B.TXT", 1)));
  EXPECT_FALSE(fs::exists(dir / "APP/BACKUP")) << "the backup folder levels made for the move stayed";
}

}  // namespace
}  // namespace ql
