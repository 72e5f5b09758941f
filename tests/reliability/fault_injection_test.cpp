// Every file operation of a run, made to fail in turn. Each sample patch is
// run once cleanly to count its operations, then once per operation with
// that one failing (writes also once more as a short write). After every
// run the tree must keep the promise of the transaction: no replaced or
// obsolete file is ever missing, a failed run leaves every one of them as
// it was, success means the whole tree is new, and no temporary file is left
// behind unless the failing operation was the very removal of it.
//
// Two faults: every operation of the apply pass fails, and with it every
// later operation of that run in turn, most of them in the rollback, sync
// and cleanup passes that follow. A rollback that meets a fault of its own
// may leave a file new in place with its old version in the backup folder;
// nothing else is given up.
//
// A persistent fault: from one operation of the apply or rollback pass on,
// every operation fails, as when the disk is pulled out. The tree cannot
// always be put back then, but every replaced or obsolete file keeps its
// old or its new version in its place or in the backup folder, no file
// holds another file's content or a stale copy, and the run does not claim
// success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "reliability/in_process_run.h"
#include "reliability/sample_patches.h"
#include "support/patch_file.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using builder::ContainerModel;
using builder::Record;
using testsupport::Bytes;

using namespace reliability;

// The faults of one run: operation numbers from 1, 0 for none.
struct Faults {
  int first = 0;
  bool shortWrite = false;  // the first fault, if a write, moves half its bytes
  int second = 0;
  int persistentFrom = 0;
};

// One run of a scenario's patch against a fresh tree.
struct RunOutcome {
  int status = -1;
  std::vector<FileOperationRecord> operations;
};

// A stretch of a run's operations, numbers from 1, `end` excluded.
struct Span {
  int begin = 0;
  int end = 0;
  bool holds(int n) const { return n >= begin && n < end; }
};

// What a run may give up under its faults.
enum class Promise {
  Whole,          // a failed run puts every file back
  RollbackFault,  // a fault hit the rollback: a file may stay new, its old one backed up
  Persistent,     // the disk went away: every file keeps one of its versions somewhere
};

// Adds up what a sweep saw.
struct Tally {
  int runs = 0;
  int failedRuns = 0;
  int violations = 0;
};

const char* operationName(FileOperation operation) {
  static const char* const kNames[] = {"open",   "create", "read",   "write",
                                       "seek",   "settime", "sync",  "delete",
                                       "rename", "setattr", "mkdir", "rmdir", "syncdir",
                                       "link",   "replace", "finishsyncs"};
  return kNames[static_cast<int>(operation)];
}

std::string describe(const std::vector<FileOperationRecord>& operations, int n) {
  if (n < 1 || n > static_cast<int>(operations.size())) return std::to_string(n);
  const FileOperationRecord& record = operations[n - 1];
  return std::to_string(n) + " (" + operationName(record.operation) + " " + record.path + ")";
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    ContainerModel model;
    model.text = bytesOf("Sample update");
    model.comment = bytesOf("Fault injection");
    model.roots = GetParam().roots;
    // Packed with LZMA, as qlbuild packs patches for this host.
    builder::PayloadOptions options = testsupport::lzmaPayloadOptions();
    options.noConfirmation = true;
    patch_ = testsupport::buildPatchFile(dir_.path(), "UPDATE.EXE", model, options);
    builder::ContainerLayout layout;
    builder::serialiseContainer(model, &layout);
    firstBodyPosition_ = static_cast<int64_t>(layout.rootBodyPositions.front());
  }

  fs::path app() const { return dir_ / "APP"; }
  fs::path tmp() const { return dir_ / "TMP"; }

  // Lays out the tree before the patch, runs it in-process with `faults`,
  // and returns the exit status and the operations.
  RunOutcome runWith(const Faults& faults) {
    fs::remove_all(app());
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    fs::create_directories(app());
    for (const auto& [name, content] : GetParam().before) {
      testsupport::writeFile(app() / name, content);
    }
    ScriptedPlatform host;
    host.setEnvironment("TMP", tmp().string());
    host.failOperation(faults.first, faults.shortWrite);
    host.failSecondOperation(faults.second);
    host.failFromOperation(faults.persistentFrom);
    RunOutcome run;
    run.status = reliability::runInProcess(host, patch_, app());
    run.operations = host.fileOperations();
    return run;
  }

  // The container is the run's first created file.
  static std::string containerPath(const RunOutcome& run) {
    for (const FileOperationRecord& record : run.operations) {
      if (record.operation == FileOperation::Create) return record.path;
    }
    return {};
  }

  // Every pass starts by seeking the container to the first root's body.
  std::vector<int> passStarts(const RunOutcome& run) const {
    const std::string container = containerPath(run);
    std::vector<int> starts;
    for (int n = 1; n <= static_cast<int>(run.operations.size()); ++n) {
      const FileOperationRecord& record = run.operations[n - 1];
      if (record.operation == FileOperation::Seek && record.path == container &&
          record.position == firstBodyPosition_) {
        starts.push_back(n);
      }
    }
    return starts;
  }

  // The apply pass of a clean run: its passes end with apply, sync, cleanup.
  Span applyPass(const RunOutcome& clean) const {
    const std::vector<int> starts = passStarts(clean);
    if (starts.size() < 3) return {};
    return {starts[starts.size() - 3], starts[starts.size() - 2]};
  }

  // The rollback pass of a run whose apply pass failed, whose passes end
  // with apply, rollback, sync, cleanup; empty when no rollback ran.
  Span rollbackPass(const RunOutcome& run, size_t cleanPasses) const {
    const std::vector<int> starts = passStarts(run);
    if (starts.size() != cleanPasses + 1) return {};
    return {starts[starts.size() - 3], starts[starts.size() - 2]};
  }

  // Every way the tree breaks the promise after a run; empty when it holds.
  // `failed` are the operations the run made fail (for leftovers).
  // `cleanupCutShort`: a fault kept the cleanup pass from reading some of
  // the records whose staged files it deletes by name.
  std::vector<std::string> violations(const RunOutcome& run,
                                      const std::vector<FileOperationRecord>& failed,
                                      Promise promise, bool cleanupCutShort = false) {
    const Scenario& s = GetParam();
    const auto entry = [&](const std::string& name) {
      return s.before.count(name) ? std::optional(s.before.at(name)) : std::nullopt;
    };
    std::vector<std::string> found;
    bool fullyNew = true;
    for (const auto& [name, backup] : s.backupFolder) {
      const auto oldContent = entry(name);
      const auto staleCopy = entry(backup + "/" + name);
      const auto newContent = s.after.count(name) ? std::optional(s.after.at(name)) : std::nullopt;
      const auto now = contentAt(app(), name);
      const auto saved = contentAt(app(), backup + "/" + name);
      // Nothing but the file's own versions, or the earlier backup copy in
      // the backup folder, may be found under its names.
      if (now && now != oldContent && now != newContent) {
        found.push_back(name + ": holds content that is neither its old nor its new version");
      }
      if (saved && saved != oldContent && saved != staleCopy) {
        found.push_back(name + ": its backup holds content other than its old version");
      }
      const bool isNew = now == newContent && (!oldContent || saved == oldContent);
      const bool isOld = now == oldContent;
      fullyNew = fullyNew && isNew;
      if (!oldContent) continue;  // a new file may stay after a failed run
      if (promise == Promise::Persistent) {
        const bool kept = now || saved == oldContent;
        if (!kept) found.push_back(name + ": neither version is in its place or backed up");
      } else if (!isNew && !isOld) {
        found.push_back(name + ": neither the new version in place nor the old one back");
      } else if (run.status != 0 && !isOld && promise == Promise::Whole) {
        found.push_back(name + ": failed run left it replaced");
      }
    }
    if (run.status == 0 && !fullyNew) found.push_back("status 0 but the tree is not fully new");
    if (promise == Promise::Persistent) {
      if (run.status == 0) found.push_back("status 0 although every operation failed");
      return found;  // nothing can be cleaned up without the disk
    }
    // Leftovers, unless a failing operation was the removal of them.
    const auto excused = [&](const fs::path& leftover) {
      for (const FileOperationRecord& op : failed) {
        if (op.operation != FileOperation::Delete &&
            op.operation != FileOperation::RemoveDirectory) {
          continue;
        }
        std::string failedPath = op.path;
        for (char& c : failedPath) {
          if (c == '\\') c = '/';
        }
        const std::string left = leftover.string();
        if (failedPath.compare(0, left.size(), left) == 0 &&
            (failedPath.size() == left.size() || failedPath[left.size()] == '/')) {
          return true;
        }
      }
      return false;
    };
    for (const auto& entry : fs::directory_iterator(tmp())) {
      if (!excused(entry.path())) found.push_back("left in TMP: " + entry.path().string());
    }
    for (const auto& entry : fs::recursive_directory_iterator(app())) {
      const std::string name = entry.path().filename().string();
      const bool temporary = name.rfind("PATCH", 0) == 0 || name.rfind("QLNTMP", 0) == 0;
      if (temporary && !cleanupCutShort && !excused(entry.path())) {
        found.push_back("left in the target: " + entry.path().string());
      }
    }
    return found;
  }

  // Runs with `faults` and reports every violation under `label`.
  void checkRun(const Faults& faults, Promise promise, const std::string& label, Tally& tally,
                bool cleanupCutShort = false) {
    const RunOutcome run = runWith(faults);
    ++tally.runs;
    tally.failedRuns += run.status != 0 ? 1 : 0;
    // The runs are deterministic up to a failing operation, so the
    // operations of those numbers are the ones this run made fail.
    std::vector<FileOperationRecord> failed;
    for (int n : {faults.first, faults.second}) {
      if (n > 0 && n <= static_cast<int>(run.operations.size())) {
        failed.push_back(run.operations[n - 1]);
      }
    }
    for (const std::string& violation : violations(run, failed, promise, cleanupCutShort)) {
      ++tally.violations;
      ADD_FAILURE() << GetParam().name << ": " << label << ", status " << run.status << ": "
                    << violation;
    }
  }

  // A clean run, checked, that gives the operations to make fail.
  RunOutcome cleanRun() {
    RunOutcome clean = runWith({});
    EXPECT_EQ(clean.status, 0);
    EXPECT_TRUE(violations(clean, {}, Promise::Whole).empty());
    EXPECT_GE(passStarts(clean).size(), 4u) << "check, apply, sync and cleanup not found";
    return clean;
  }

  testsupport::ScratchDir dir_;
  fs::path patch_;
  int64_t firstBodyPosition_ = 0;
};

TEST_P(FaultInjection, EveryFailingOperationKeepsTheTreeWhole) {
  const RunOutcome clean = cleanRun();
  const int operations = static_cast<int>(clean.operations.size());
  if (std::getenv("QL_FAULT_TRACE")) {
    for (int i = 1; i <= operations; ++i) {
      std::printf("%s\n", describe(clean.operations, i).c_str());
    }
  }
  Tally tally;
  for (int n = 1; n <= operations; ++n) {
    for (bool shortWrite : {false, true}) {
      if (shortWrite && clean.operations[n - 1].operation != FileOperation::Write) continue;
      const std::string label = "operation " + describe(clean.operations, n) +
                                (shortWrite ? ", short" : "") + " failing";
      checkRun({n, shortWrite, 0, 0}, Promise::Whole, label, tally);
    }
  }
  std::printf("[ fault injection ] %s: %d operations injected, %d runs (%d failed), %d violations\n",
              GetParam().name, operations, tally.runs, tally.failedRuns, tally.violations);
}

// Pairs (N, M): N an operation of the apply pass, M any later one of the
// run that N's fault leads to. A sample patch with more pairs than
// kPairSample runs a seeded sample of that many; QL_FAULT_PAIRS=all runs
// every pair.
constexpr size_t kPairSample = 5000;

TEST_P(FaultInjection, TwoFaultsKeepEveryFileWhole) {
  struct Pair {
    int n;
    int m;
    bool hitsRollback;
    bool cleanupCutShort;
    std::string label;
  };
  const RunOutcome clean = cleanRun();
  const Span apply = applyPass(clean);
  ASSERT_LT(apply.begin, apply.end);
  const size_t cleanPasses = passStarts(clean).size();
  std::vector<Pair> pairs;
  for (int n = apply.begin; n < apply.end; ++n) {
    const RunOutcome first = runWith({n, false, 0, 0});
    const Span rollback = rollbackPass(first, cleanPasses);
    const int cleanupStart = passStarts(first).back();
    const std::string container = containerPath(first);
    for (int m = n + 1; m <= static_cast<int>(first.operations.size()); ++m) {
      // The cleanup finds staged files by the records' names; one that
      // cannot read a record cannot find the staged files of that root's
      // later records.
      const bool cleanupCutShort = m >= cleanupStart && first.operations[m - 1].path == container;
      pairs.push_back({n, m, rollback.holds(m), cleanupCutShort,
                       "operations " + describe(first.operations, n) + " and " +
                           describe(first.operations, m) + " failing"});
    }
  }
  const size_t allPairs = pairs.size();
  const char* everyPair = std::getenv("QL_FAULT_PAIRS");
  if (pairs.size() > kPairSample && !(everyPair && std::string(everyPair) == "all")) {
    std::mt19937 random(17);
    std::shuffle(pairs.begin(), pairs.end(), random);
    pairs.resize(kPairSample);
  }
  Tally tally;
  int inRollback = 0;
  for (const Pair& pair : pairs) {
    inRollback += pair.hitsRollback ? 1 : 0;
    checkRun({pair.n, false, pair.m, 0},
             pair.hitsRollback ? Promise::RollbackFault : Promise::Whole, pair.label, tally,
             pair.cleanupCutShort);
  }
  std::printf("[ two faults ] %s: %d apply operations, %zu pairs, %d runs (%d with M in the "
              "rollback), %d failed runs, %d violations\n",
              GetParam().name, apply.end - apply.begin, allPairs, tally.runs, inRollback,
              tally.failedRuns, tally.violations);
}

// From every operation of the apply pass on, and from every operation of a
// rollback that undoes the whole apply pass, every operation fails.
TEST_P(FaultInjection, PersistentFailureLosesNoVersion) {
  const RunOutcome clean = cleanRun();
  const Span apply = applyPass(clean);
  ASSERT_LT(apply.begin, apply.end);
  Tally tally;
  for (int n = apply.begin; n < apply.end; ++n) {
    checkRun({0, false, 0, n}, Promise::Persistent,
             "every operation failing from " + describe(clean.operations, n), tally);
  }
  // The apply pass's last operation reads the End of the last root: failing
  // it leaves every record for the rollback.
  const int lastApply = apply.end - 1;
  const RunOutcome failedApply = runWith({lastApply, false, 0, 0});
  const Span rollback = rollbackPass(failedApply, passStarts(clean).size());
  ASSERT_LT(rollback.begin, rollback.end)
      << "no rollback after " << describe(clean.operations, lastApply);
  for (int n = rollback.begin; n < rollback.end; ++n) {
    checkRun({lastApply, false, 0, n}, Promise::Persistent,
             "operation " + describe(clean.operations, lastApply) +
                 " failing, then every operation from " + describe(failedApply.operations, n),
             tally);
  }
  std::printf("[ persistent fault ] %s: %d apply and %d rollback operations, %d runs "
              "(%d failed), %d violations\n",
              GetParam().name, apply.end - apply.begin, rollback.end - rollback.begin,
              tally.runs, tally.failedRuns, tally.violations);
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
