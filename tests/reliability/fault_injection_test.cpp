// Every file operation of a run, made to fail in turn. Each sample patch is
// run once cleanly to count its operations, then once per operation with
// that one failing (writes also once more as a short write). After every
// run the tree must keep the promise of the transaction: no replaced or
// obsolete file is ever missing, a failed run leaves every one of them as
// it was, success means the whole tree is new, and no temporary file is left
// behind unless the failing operation was the very removal of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using builder::ContainerModel;
using builder::ObsoleteRecord;
using builder::Record;
using testsupport::Bytes;
using Files = std::map<std::string, std::string>;

using reliability::bytesOf;
using reliability::dosPath;
using reliability::newFile;
using reliability::update;
using reliability::version;

// A sample patch with the tree before it and the files it should leave.
struct Scenario {
  const char* name;
  std::vector<builder::Root> roots;
  Files before;  // under APP, backup folders included
  Files after;   // under APP, backup folders left out
  // The backup folder of every file a record names.
  std::map<std::string, std::string> backupFolder;
};

// A failing case names itself instead of showing its bytes.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all;
  {
    Scenario s{"chain", {{}}, {}, {}, {}};
    s.roots[0].records = {update("A.TXT", {1, 2, 3}, 4), update("B.TXT", {1}, 2)};
    s.before = {{"A.TXT", version("A.TXT", 2)}, {"B.TXT", version("B.TXT", 1)},
                {"BACKUP/B.TXT", "a stale copy from an earlier run"}};
    s.after = {{"A.TXT", version("A.TXT", 4)}, {"B.TXT", version("B.TXT", 2)}};
    s.backupFolder = {{"A.TXT", "BACKUP"}, {"B.TXT", "BACKUP"}};
    all.push_back(s);
  }
  {
    Scenario s{"new files", {{}}, {}, {}, {}};
    s.roots[0].records = {update("A.TXT", {1}, 2), newFile("SUB/N.DAT", 1), newFile("C.TXT", 3)};
    s.before = {{"A.TXT", version("A.TXT", 1)}, {"C.TXT", version("C.TXT", 1)}};
    s.after = {{"A.TXT", version("A.TXT", 2)}, {"SUB/N.DAT", version("SUB/N.DAT", 1)},
               {"C.TXT", version("C.TXT", 3)}};
    s.backupFolder = {{"A.TXT", "BACKUP"}, {"C.TXT", "BACKUP"}, {"SUB/N.DAT", "BACKUP"}};
    all.push_back(s);
  }
  {
    Scenario s{"obsolete files", {{}}, {}, {}, {}};
    s.roots[0].records = {ObsoleteRecord{"O.TXT"}, update("A.TXT", {1}, 2),
                          ObsoleteRecord{"GONE.TXT"}, ObsoleteRecord{"SUB/P.TXT"}};
    s.before = {{"O.TXT", "obsolete one"}, {"A.TXT", version("A.TXT", 1)},
                {"SUB/P.TXT", "obsolete two"}};
    s.after = {{"A.TXT", version("A.TXT", 2)}};
    s.backupFolder = {{"O.TXT", "BACKUP"}, {"A.TXT", "BACKUP"}, {"SUB/P.TXT", "BACKUP"}};
    all.push_back(s);
  }
  {
    Scenario s{"two roots", {{}, {}}, {}, {}, {}};
    s.roots[0].records = {update("A.TXT", {1}, 2), newFile("N.DAT", 1)};
    s.roots[1].backupFolderName = "SAVED";
    s.roots[1].records = {update("B.TXT", {1, 2}, 3), ObsoleteRecord{"O.TXT"}};
    s.before = {{"A.TXT", version("A.TXT", 1)}, {"B.TXT", version("B.TXT", 1)},
                {"O.TXT", "obsolete"}};
    s.after = {{"A.TXT", version("A.TXT", 2)}, {"N.DAT", version("N.DAT", 1)},
               {"B.TXT", version("B.TXT", 3)}};
    s.backupFolder = {{"A.TXT", "BACKUP"}, {"N.DAT", "BACKUP"}, {"B.TXT", "SAVED"},
                      {"O.TXT", "SAVED"}};
    all.push_back(s);
  }
  return all;
}

// Reads a file under `root`, or nothing when it is not there.
std::optional<std::string> contentAt(const fs::path& root, const std::string& relative) {
  const fs::path file = root / relative;
  if (!fs::is_regular_file(file)) return std::nullopt;
  const Bytes bytes = testsupport::readFile(file);
  return std::string(bytes.begin(), bytes.end());
}

// One run of a scenario's patch against a fresh tree.
struct RunOutcome {
  int status = -1;
  std::vector<FileOperationRecord> operations;
};

class FaultInjection : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    ContainerModel model;
    model.text = bytesOf("Sample update");
    model.comment = bytesOf("Fault injection");
    model.roots = GetParam().roots;
    builder::PayloadOptions options;
    options.noConfirmation = true;
    patch_ = testsupport::buildPatchFile(dir_.path(), "UPDATE.EXE", model, options);
  }

  fs::path app() const { return dir_ / "APP"; }
  fs::path tmp() const { return dir_ / "TMP"; }

  // Lays out the tree before the patch, runs it in-process with operation
  // `failing` made to fail, and returns the exit status and the operations.
  RunOutcome runWith(int failing, bool shortWrite) {
    fs::remove_all(app());
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    fs::create_directories(app());
    for (const auto& [name, content] : GetParam().before) {
      testsupport::writeFile(app() / name, content);
    }
    ScriptedPlatform host;
    host.setEnvironment("TMP", tmp().string());
    host.failOperation(failing, shortWrite);
    RunOutcome run;
    run.status = reliability::runInProcess(host, patch_, app());
    run.operations = host.fileOperations();
    return run;
  }

  // Every way the tree breaks the promise after a run; empty when it holds.
  std::vector<std::string> violations(const RunOutcome& run,
                                      const std::optional<FileOperationRecord>& failed) {
    const Scenario& s = GetParam();
    std::vector<std::string> found;
    bool fullyNew = true;
    for (const auto& [name, backup] : s.backupFolder) {
      const auto oldContent = s.before.count(name) ? std::optional(s.before.at(name)) : std::nullopt;
      const auto newContent = s.after.count(name) ? std::optional(s.after.at(name)) : std::nullopt;
      const auto now = contentAt(app(), name);
      const auto saved = contentAt(app(), backup + "/" + name);
      const bool isNew = now == newContent && (!oldContent || saved == oldContent);
      const bool isOld = now == oldContent;
      fullyNew = fullyNew && isNew;
      if (!oldContent) {
        // A new file may stay after a failed run.
        if (now && now != newContent) found.push_back(name + ": new file has other content");
      } else if (!isNew && !isOld) {
        found.push_back(name + ": neither the new version in place nor the old one back");
      } else if (run.status != 0 && !isOld) {
        found.push_back(name + ": failed run left it replaced");
      }
    }
    if (run.status == 0 && !fullyNew) found.push_back("status 0 but the tree is not fully new");
    // Leftovers, unless the failing operation was the removal of them.
    const auto excused = [&](const fs::path& leftover) {
      if (!failed) return false;
      if (failed->operation != FileOperation::Delete &&
          failed->operation != FileOperation::RemoveDirectory) {
        return false;
      }
      std::string failedPath = failed->path;
      for (char& c : failedPath) {
        if (c == '\\') c = '/';
      }
      const std::string left = leftover.string();
      return failedPath.compare(0, left.size(), left) == 0 &&
             (failedPath.size() == left.size() || failedPath[left.size()] == '/');
    };
    for (const auto& entry : fs::directory_iterator(tmp())) {
      if (!excused(entry.path())) found.push_back("left in TMP: " + entry.path().string());
    }
    for (const auto& entry : fs::recursive_directory_iterator(app())) {
      const std::string name = entry.path().filename().string();
      const bool temporary = name.rfind("PATCH", 0) == 0 || name.rfind("QLNTMP", 0) == 0;
      if (temporary && !excused(entry.path())) {
        found.push_back("left in the target: " + entry.path().string());
      }
    }
    return found;
  }

  testsupport::ScratchDir dir_;
  fs::path patch_;
};

const char* operationName(FileOperation operation) {
  static const char* const kNames[] = {"open",   "create", "read",   "write",
                                       "seek",   "settime", "sync",  "delete",
                                       "rename", "setattr", "mkdir", "rmdir", "syncdir"};
  return kNames[static_cast<int>(operation)];
}

TEST_P(FaultInjection, EveryFailingOperationKeepsTheTreeWhole) {
  const RunOutcome clean = runWith(0, false);
  ASSERT_EQ(clean.status, 0);
  ASSERT_TRUE(violations(clean, std::nullopt).empty());
  const int operations = static_cast<int>(clean.operations.size());
  if (std::getenv("QL_FAULT_TRACE")) {
    for (int i = 0; i < operations; ++i) {
      std::printf("%d %s %s\n", i + 1, operationName(clean.operations[i].operation),
                  clean.operations[i].path.c_str());
    }
  }
  int runs = 0;
  int violationCount = 0;
  int failedRuns = 0;
  for (int n = 1; n <= operations; ++n) {
    const FileOperationRecord& target = clean.operations[n - 1];
    for (bool shortWrite : {false, true}) {
      if (shortWrite && target.operation != FileOperation::Write) continue;
      const RunOutcome run = runWith(n, shortWrite);
      ++runs;
      failedRuns += run.status != 0 ? 1 : 0;
      // The runs are deterministic up to the failing operation, so that is
      // the one this run made fail.
      std::optional<FileOperationRecord> failed;
      if (static_cast<int>(run.operations.size()) >= n) failed = run.operations[n - 1];
      for (const std::string& violation : violations(run, failed)) {
        ++violationCount;
        ADD_FAILURE() << GetParam().name << ": operation " << n << " ("
                      << operationName(target.operation) << " " << target.path
                      << (shortWrite ? ", short" : "") << ") failing, status " << run.status
                      << ": " << violation;
      }
    }
  }
  std::printf("[ fault injection ] %s: %d operations injected, %d runs (%d failed), %d violations\n",
              GetParam().name, operations, runs, failedRuns, violationCount);
}

INSTANTIATE_TEST_SUITE_P(FaultSamples, FaultInjection, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace ql
