// Durability of the placement: every staged file reaches the disk before
// the first of them is renamed into place, and every directory that took a
// rename is synced after its last one, so a power loss after the verdict
// cannot leave an empty or partial file in the target.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using reliability::bytesOf;
using reliability::slashed;
using reliability::newFile;
using reliability::update;
using reliability::version;

// The operations that put a name into a directory.
bool namesAFile(FileOperation operation) {
  return operation == FileOperation::Rename || operation == FileOperation::Replace ||
         operation == FileOperation::Link;
}

std::string directoryOf(const std::string& path) {
  const std::string text = slashed(path);
  return text.substr(0, text.find_last_of('/'));
}

struct SyncCase {
  const char* name;
  bool blockSecondBackup;  // a directory at B.TXT's backup path fails the apply
  int expectedStatus;
};

// A failing case names itself instead of showing its bytes.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncOrder : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncOrder, StagedFilesSyncedBeforePlacingAndDirectoriesAfterTheirLastRename) {
  testsupport::ScratchDir dir;
  builder::ContainerModel model;
  model.text = bytesOf("Sample update");
  model.comment = bytesOf("Sync order");
  model.roots.resize(2);
  model.roots[0].records = {update("A.TXT", {1}, 2), newFile("SUB/N.DAT", 1),
                            update("B.TXT", {1}, 2)};
  model.roots[1].backupFolderName = "SAVED";
  model.roots[1].records = {update("SUB/C.TXT", {1}, 2), builder::ObsoleteRecord{"O.TXT"}};
  builder::PayloadOptions options;
  options.noConfirmation = true;
  const fs::path patch = testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
  fs::create_directories(dir / "TMP");
  for (const char* name : {"A.TXT", "B.TXT", "SUB/C.TXT"}) {
    testsupport::writeFile(dir / "APP" / name, version(name, 1));
  }
  testsupport::writeFile(dir / "APP/O.TXT", "obsolete");
  if (GetParam().blockSecondBackup) fs::create_directories(dir / "APP/BACKUP/B.TXT");

  ScriptedPlatform host;
  host.setEnvironment("TMP", (dir / "TMP").string());
  ASSERT_EQ(reliability::runInProcess(host, patch, dir / "APP"), GetParam().expectedStatus)
      << host.output();

  const std::vector<FileOperationRecord>& operations = host.fileOperations();
  size_t firstPlacing = operations.size();
  int stagedSyncs = 0;
  for (size_t i = 0; i < operations.size(); ++i) {
    const std::string path = slashed(operations[i].path);
    const bool fromStaging = path.find("/PATCH") < path.find(" > ");
    if (namesAFile(operations[i].operation) && fromStaging) {
      firstPlacing = std::min(firstPlacing, i);
    }
    const bool journal = path.size() > 4 && path.compare(path.size() - 4, 4, ".JNL") == 0;
    if (operations[i].operation == FileOperation::Sync && path.find("/PATCH") != std::string::npos &&
        !journal) {
      ++stagedSyncs;
      EXPECT_LT(i, firstPlacing) << "staged file synced after placing began: " << path;
    }
  }
  EXPECT_EQ(stagedSyncs, 4) << "one sync per staged file";
  ASSERT_LT(firstPlacing, operations.size()) << "nothing was placed";

  // Each rename's (or link's) destination directory is synced later than it.
  for (size_t i = 0; i < operations.size(); ++i) {
    if (!namesAFile(operations[i].operation)) continue;
    const std::string& path = operations[i].path;
    const std::string destination = directoryOf(path.substr(path.find(" > ") + 3));
    if (destination.find("/PATCH") != std::string::npos) continue;  // removed anyway
    bool synced = false;
    for (size_t j = i + 1; j < operations.size() && !synced; ++j) {
      synced = operations[j].operation == FileOperation::SyncDirectory &&
               slashed(operations[j].path) == destination;
    }
    EXPECT_TRUE(synced) << "no directory sync after " << path;
  }
}

INSTANTIATE_TEST_SUITE_P(SyncCases, SyncOrder,
                         ::testing::Values(SyncCase{"applied", false, 0},
                                           SyncCase{"rolled_back", true, 7}),
                         [](const ::testing::TestParamInfo<SyncCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ql
