// Durability of the placement: every staged file reaches the disk before
// the first of them is renamed into place, every directory that took a
// rename is synced after its last one, and the run waits for those syncs
// to end before it places anything and before its journal goes, so a power
// loss after the verdict cannot leave an empty or partial file in the
// target.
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

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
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

  // Syncs may still be under way when they return: the run waits for them
  // after the last one before placing, and after the last directory sync
  // before the moving list goes.
  const auto waitedFor = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (operations[i].operation == FileOperation::FinishSyncs) return true;
    }
    return false;
  };
  size_t lastSyncBeforePlacing = 0;
  size_t lastSync = 0;
  size_t listGone = operations.size();
  for (size_t i = 0; i < operations.size(); ++i) {
    const FileOperation operation = operations[i].operation;
    const bool sync = operation == FileOperation::Sync || operation == FileOperation::SyncDirectory;
    if (sync && i < firstPlacing) lastSyncBeforePlacing = i;
    if (sync) lastSync = i;
    if (operation == FileOperation::Delete && endsWith(slashed(operations[i].path), "/QLMOVES.JNL")) {
      listGone = std::min(listGone, i);
    }
  }
  EXPECT_TRUE(waitedFor(lastSyncBeforePlacing, firstPlacing)) << "placed before the syncs ended";
  ASSERT_LT(listGone, operations.size()) << "the moving list was never deleted";
  EXPECT_LT(lastSync, listGone) << "a sync after the moving list went";
  EXPECT_TRUE(waitedFor(lastSync, listGone)) << "the moving list went before the syncs ended";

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

// A sync that fails in the background shows only when the run waits for
// it; that still stops the run, as disk full, before anything is moved:
// in a real run at the wait before placing, in a test run at the wait
// after the check pass.
struct FailedWaitCase {
  const char* name;
  bool testOnly;
};

void PrintTo(const FailedWaitCase& c, std::ostream* os) { *os << c.name; }

class FailedWait : public ::testing::TestWithParam<FailedWaitCase> {};

TEST_P(FailedWait, StopsTheRunAsDiskFullWithNothingMoved) {
  testsupport::ScratchDir dir;
  const fs::path patch = reliability::oneRootPatch(dir.path(), "", {update("A.TXT", {1}, 2), newFile("N.DAT", 1)});
  fs::create_directories(dir / "TMP");
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));
  const testsupport::TreeSnapshot before = testsupport::snapshotTree(dir / "APP");
  const auto run = [&](ScriptedPlatform& host) {
    host.setEnvironment("TMP", (dir / "TMP").string());
    const std::string own = reliability::dosPath(patch);
    const std::string target = reliability::dosPath(dir / "APP");
    std::vector<const char*> argv = {target.c_str()};
    if (GetParam().testOnly) argv.push_back("-t");
    try {
      runApplier(host, own.c_str(), CommandLine{static_cast<int>(argv.size()), argv.data()});
    } catch (const ProcessExit& exit) {
      return exit.status;
    }
    return -1;
  };

  // The wait that matters is the last one before the first move, or the
  // last one of a test run.
  ScriptedPlatform probe;
  ASSERT_EQ(run(probe), 0) << probe.output();
  int wait = 0;
  for (int i = 0; i < static_cast<int>(probe.fileOperations().size()); ++i) {
    const FileOperationRecord& operation = probe.fileOperations()[i];
    if (namesAFile(operation.operation) && slashed(operation.path).find("/PATCH") < operation.path.find(" > ")) break;
    if (operation.operation == FileOperation::FinishSyncs) wait = i + 1;
  }
  ASSERT_GT(wait, 0) << "no wait for the syncs";
  fs::remove_all(dir / "APP");
  testsupport::writeFile(dir / "APP/A.TXT", version("A.TXT", 1));

  ScriptedPlatform host;
  host.failOperation(wait);
  EXPECT_EQ(run(host), 39) << host.output();
  EXPECT_NE(host.output().find("Error, disk full."), std::string::npos) << host.output();
  EXPECT_EQ(testsupport::snapshotTree(dir / "APP"), before)
      << testsupport::describeDifferences(before, testsupport::snapshotTree(dir / "APP"));
}

INSTANTIATE_TEST_SUITE_P(FailedWaits, FailedWait,
                         ::testing::Values(FailedWaitCase{"applying", false},
                                           FailedWaitCase{"testing", true}),
                         [](const ::testing::TestParamInfo<FailedWaitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ql
