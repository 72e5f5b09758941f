// A run that dies at any moment: each sample patch is stopped dead at every
// file operation of its passes in turn, once with everything written so far kept (the
// process is killed) and once with what no sync made durable lost (the power
// goes), on a file system with hard links and on one without. Rollback runs
// are stopped at each of their operations too, behind an apply pass that
// fails at its last placement.
//
// Right after a crash on a file system with hard links no replaced or
// obsolete file may be missing. Then the same patch runs again on that tree,
// and the tree must keep the promise the fault-injection suite checks:
// status 0 only with the whole tree new, otherwise every file old or new and
// present, and no PATCHn.TMP, QLNTMP or ql file left.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "reliability/in_process_run.h"
#include "reliability/sample_patches.h"
#include "support/patch_file.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using reliability::Scenario;

struct HostKind {
  const char* name;
  bool hardLinks;
  CrashMode mode;
};

struct CrashCase {
  Scenario scenario;
  HostKind host;
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.scenario.name << ", " << c.host.name; }

std::vector<CrashCase> crashCases() {
  const HostKind hosts[] = {{"killed", true, CrashMode::KeepWrites},
                            {"power_lost", true, CrashMode::LoseUnsynced},
                            {"killed_without_links", false, CrashMode::KeepWrites},
                            {"power_lost_without_links", false, CrashMode::LoseUnsynced}};
  std::vector<CrashCase> all;
  for (const Scenario& scenario : reliability::scenarios()) {
    for (const HostKind& host : hosts) all.push_back({scenario, host});
  }
  return all;
}

bool placesAStagedFile(const FileOperationRecord& operation) {
  const bool naming = operation.operation == FileOperation::Rename ||
                      operation.operation == FileOperation::Replace;
  const size_t staging = operation.path.find("PATCH");
  return naming && staging != std::string::npos && staging < operation.path.find(" > ");
}

class CrashInjection : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    builder::ContainerModel model;
    model.text = reliability::bytesOf("Sample update");
    model.comment = reliability::bytesOf("Crash injection");
    model.roots = GetParam().scenario.roots;
    // Packed with LZMA, as qlbuild packs patches for this host.
    builder::PayloadOptions options = testsupport::lzmaPayloadOptions();
    options.noConfirmation = true;
    patch_ = testsupport::buildPatchFile(dir_.path(), "UPDATE.EXE", model, options);
  }

  fs::path app() const { return dir_ / "APP"; }
  fs::path tmp() const { return dir_ / "TMP"; }

  void layOutTree() {
    fs::remove_all(app());
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    fs::create_directories(app());
    for (const auto& [name, content] : GetParam().scenario.before) {
      testsupport::writeFile(app() / name, content);
    }
  }

  // One run on the tree as it stands; `crashAt` 0 lets it run to its end.
  int runOnce(int crashAt, int failing, std::vector<FileOperationRecord>* operations = nullptr) {
    ScriptedPlatform host;
    host.setEnvironment("TMP", tmp().string());
    if (!GetParam().host.hardLinks) host.withoutHardLinks();
    host.crashAt(crashAt, GetParam().host.mode);
    host.failOperation(failing);
    const int status = reliability::runInProcess(host, patch_, app());
    if (operations != nullptr) *operations = host.fileOperations();
    return status;
  }

  // Crashes a fresh run at operation `n` (behind operation `failing`
  // failing), checks the tree, runs the patch again and checks it once
  // more. False when the run ended before operation `n`.
  bool crashAndRerun(int n, int failing) {
    layOutTree();
    if (runOnce(n, failing) != reliability::kCrashed) return false;
    ++runs_;
    const std::string where = std::string(GetParam().scenario.name) + ", " + GetParam().host.name +
                              ", crash at operation " + std::to_string(n) +
                              (failing ? " behind failing operation " + std::to_string(failing) : "");
    if (GetParam().host.hardLinks) {
      for (const std::string& missing : reliability::missingFiles(GetParam().scenario, app())) {
        ++violations_;
        ADD_FAILURE() << where << ", right after the crash: " << missing;
      }
    }
    // A run that died while removing its last temporary folder had done all
    // its work: the run after it is a repeated run of an applied patch.
    const auto leftoversAllowed = [](const fs::path&) { return true; };
    const bool alreadyApplied =
        reliability::treeViolations(GetParam().scenario, app(), tmp(), 0, leftoversAllowed).empty();
    const int status = runOnce(0, 0);
    ++runs_;
    if (status != 0) ++failedReruns_;
    const auto nothingExcused = [](const fs::path&) { return false; };
    const reliability::RunKind kind =
        alreadyApplied ? reliability::RunKind::Repeat : reliability::RunKind::First;
    for (const std::string& violation : reliability::treeViolations(
             GetParam().scenario, app(), tmp(), status, nothingExcused, kind)) {
      ++violations_;
      ADD_FAILURE() << where << ", re-run status " << status << ": " << violation;
    }
    return true;
  }

  testsupport::ScratchDir dir_ = testsupport::ScratchDir::inMemory();
  fs::path patch_;
  int runs_ = 0;
  int violations_ = 0;
  int failedReruns_ = 0;
};

TEST_P(CrashInjection, EveryCrashPointLeavesATreeThatARerunMakesWhole) {
  std::vector<FileOperationRecord> clean;
  layOutTree();
  ASSERT_EQ(runOnce(0, 0, &clean), 0);
  // The crash points are those of the passes: every operation from the
  // first one on the target tree on (the opening of the patch before it
  // only writes a temporary file that the host drops with the process).
  const std::string target = reliability::dosPath(app());
  int firstOfThePasses = 1;
  while (firstOfThePasses <= static_cast<int>(clean.size()) &&
         clean[firstOfThePasses - 1].path.rfind(target, 0) != 0) {
    ++firstOfThePasses;
  }
  int crashPoints = 0;
  for (int n = firstOfThePasses; n <= static_cast<int>(clean.size()); ++n) {
    crashPoints += crashAndRerun(n, 0);
  }

  // The rollback: the apply pass fails where it places its last staged
  // file, and the run is stopped at each operation after that.
  int lastPlacing = 0;
  for (int i = 0; i < static_cast<int>(clean.size()); ++i) {
    if (placesAStagedFile(clean[i])) lastPlacing = i + 1;
  }
  ASSERT_GT(lastPlacing, 0);
  std::vector<FileOperationRecord> rolledBack;
  layOutTree();
  ASSERT_NE(runOnce(0, lastPlacing, &rolledBack), 0);
  for (int n = lastPlacing + 1; n <= static_cast<int>(rolledBack.size()); ++n) {
    crashPoints += crashAndRerun(n, lastPlacing);
  }
  std::printf("[ crash injection ] %s, %s: %d crash points, %d runs (%d re-runs failed), %d violations\n",
              GetParam().scenario.name, GetParam().host.name, crashPoints, runs_, failedReruns_,
              violations_);
  EXPECT_EQ(failedReruns_, 0) << "a re-run after a crash should bring the tree up to date";
}

INSTANTIATE_TEST_SUITE_P(CrashSamples, CrashInjection, ::testing::ValuesIn(crashCases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           std::string name = std::string(info.param.scenario.name) + "_" +
                                              info.param.host.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace ql
