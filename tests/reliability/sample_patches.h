// The four sample patches of the fault-injection and crash-injection suites,
// each with the tree before it and the files it should leave, and the large
// tree of the kill tests with its patch.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql::reliability {

using Files = std::map<std::string, std::string>;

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
inline void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

inline std::vector<Scenario> scenarios() {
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
    s.roots[0].records = {builder::ObsoleteRecord{"O.TXT"}, update("A.TXT", {1}, 2),
                          builder::ObsoleteRecord{"GONE.TXT"}, builder::ObsoleteRecord{"SUB/P.TXT"}};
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
    s.roots[1].records = {update("B.TXT", {1, 2}, 3), builder::ObsoleteRecord{"O.TXT"}};
    // The stale SAVED/B.TXT of an earlier run must never take B.TXT's place.
    s.before = {{"A.TXT", version("A.TXT", 1)}, {"B.TXT", version("B.TXT", 1)},
                {"O.TXT", "obsolete"}, {"SAVED/B.TXT", "a stale copy from an earlier run"}};
    s.after = {{"A.TXT", version("A.TXT", 2)}, {"N.DAT", version("N.DAT", 1)},
               {"B.TXT", version("B.TXT", 3)}};
    s.backupFolder = {{"A.TXT", "BACKUP"}, {"N.DAT", "BACKUP"}, {"B.TXT", "SAVED"},
                      {"O.TXT", "SAVED"}};
    all.push_back(s);
  }
  return all;
}

// Reads a file under `root`, or nothing when it is not there.
inline std::optional<std::string> contentAt(const std::filesystem::path& root,
                                             const std::string& relative) {
  const std::filesystem::path file = root / relative;
  if (!std::filesystem::is_regular_file(file)) return std::nullopt;
  const testsupport::Bytes bytes = testsupport::readFile(file);
  return std::string(bytes.begin(), bytes.end());
}

// How a run stands to the tree it found.
enum class RunKind {
  First,   // the tree held the old versions (or a mix an interrupted run left)
  Repeat,  // the tree was fully new already: a new file that is stored whole
           // is placed afresh, and its previous copy, the new version too,
           // goes to the backup folder
};

// Every way the tree breaks the promise of the transaction after a run that
// ended with `status`; empty when it holds. No replaced or obsolete file is
// missing, a failed run leaves every one of them as it was, status 0 means
// the whole tree is new, and no temporary file is left behind unless
// `excused` lets it off.
inline std::vector<std::string> treeViolations(
    const Scenario& s, const std::filesystem::path& app, const std::filesystem::path& tmp,
    int status, const std::function<bool(const std::filesystem::path&)>& excused,
    RunKind kind = RunKind::First) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  bool fullyNew = true;
  for (const auto& [name, backup] : s.backupFolder) {
    const auto oldContent = s.before.count(name) ? std::optional(s.before.at(name)) : std::nullopt;
    const auto newContent = s.after.count(name) ? std::optional(s.after.at(name)) : std::nullopt;
    const auto now = contentAt(app, name);
    const auto saved = contentAt(app, backup + "/" + name);
    const bool savedAsExpected =
        !oldContent || saved == oldContent || (kind == RunKind::Repeat && saved == newContent);
    const bool isNew = now == newContent && savedAsExpected;
    const bool isOld = now == oldContent;
    fullyNew = fullyNew && isNew;
    if (!oldContent) {
      // A new file may stay after a failed run.
      if (now && now != newContent) found.push_back(name + ": new file has other content");
    } else if (!isNew && !isOld) {
      found.push_back(name + ": neither the new version in place nor the old one back");
    } else if (status != 0 && !isOld) {
      found.push_back(name + ": failed run left it replaced");
    }
  }
  if (status == 0 && !fullyNew) found.push_back("status 0 but the tree is not fully new");
  for (const auto& entry : fs::directory_iterator(tmp)) {
    if (!excused(entry.path())) found.push_back("left in TMP: " + entry.path().string());
  }
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    const std::string name = entry.path().filename().string();
    const bool temporary = name.rfind("PATCH", 0) == 0 || name.rfind("QLNTMP", 0) == 0;
    if (temporary && !excused(entry.path())) {
      found.push_back("left in the target: " + entry.path().string());
    }
  }
  return found;
}

// What a run that died midway may leave, as long as no file is missing:
// each replaced file holds its old or its new version, each obsolete file
// is in place or whole in the backup folder.
inline std::vector<std::string> missingFiles(const Scenario& s, const std::filesystem::path& app) {
  std::vector<std::string> found;
  for (const auto& [name, backup] : s.backupFolder) {
    if (!s.before.count(name)) continue;
    const std::string& oldContent = s.before.at(name);
    const auto now = contentAt(app, name);
    if (s.after.count(name)) {
      if (now != oldContent && now != s.after.at(name)) {
        found.push_back(name + (now ? ": holds neither version" : ": missing"));
      }
    } else if (now != oldContent && contentAt(app, backup + "/" + name) != oldContent) {
      found.push_back(name + ": obsolete file neither in place nor in the backup folder");
    }
  }
  return found;
}

// The tree of the kill tests, 300 records: updates in two directories, new
// files (some replacing a file of that name), and obsolete files.
inline Scenario largeTree() {
  Scenario s{"large tree", {{}}, {}, {}, {}};
  std::vector<builder::Record>& records = s.roots[0].records;
  for (int i = 0; i < 240; ++i) {
    const std::string name = (i % 2 ? "SUB\\F" : "F") + std::to_string(i) + ".TXT";
    const std::string key = (i % 2 ? "SUB/F" : "F") + std::to_string(i) + ".TXT";
    records.push_back(update(name, {1}, 2));
    s.before[key] = version(name, 1);
    s.after[key] = version(name, 2);
  }
  for (int i = 0; i < 40; ++i) {
    const std::string name = "N" + std::to_string(i) + ".DAT";
    records.push_back(newFile(name, 2));
    if (i % 2 == 0) s.before[name] = version(name, 1);
    s.after[name] = version(name, 2);
  }
  for (int i = 0; i < 20; ++i) {
    const std::string name = "O" + std::to_string(i) + ".OLD";
    records.push_back(builder::ObsoleteRecord{name});
    s.before[name] = "obsolete " + name;
  }
  for (const auto& [name, content] : s.before) s.backupFolder[name] = "BACKUP";
  for (const auto& [name, content] : s.after) s.backupFolder[name] = "BACKUP";
  return s;
}

// The patch of largeTree() as dir/UPDATE.EXE: no question and a comment,
// so the run neither asks nor waits for a key.
inline std::filesystem::path buildLargeTreePatch(const std::filesystem::path& dir, const Scenario& s) {
  builder::ContainerModel model;
  model.text = bytesOf("Large tree");
  model.comment = bytesOf("No question, no key wait");
  model.roots = s.roots;
  builder::PayloadOptions options;
  options.noConfirmation = true;
  return testsupport::buildPatchFile(dir, "UPDATE.EXE", model, options);
}

// Makes `app` hold exactly `files`.
inline void layOut(const std::filesystem::path& app, const Files& files) {
  std::filesystem::remove_all(app);
  for (const auto& [name, content] : files) testsupport::writeFile(app / name, content);
}

// The check after a kill in the apply pass of the large tree's patch in
// `dir`: right after the kill no file is missing, and the run after it ends
// with 0, the new version of every file in place and an old copy of every
// replaced or obsolete file in BACKUP, with nothing temporary left but what
// `killedRunsOwn` excuses. True when the kill found the tree partly
// replaced; a kill once every file was in place makes the run after it a
// repeated run, which places each new file afresh.
inline bool checkRerunAfterKill(const Scenario& s, const std::filesystem::path& dir,
                                const std::function<bool(const std::filesystem::path&)>& killedRunsOwn) {
  EXPECT_EQ(missingFiles(s, dir / "APP"), std::vector<std::string>{});
  const auto leftoversAllowed = [](const std::filesystem::path&) { return true; };
  const bool partlyNew = !treeViolations(s, dir / "APP", dir / "TMP", 0, leftoversAllowed).empty();
  const RunKind kind = partlyNew ? RunKind::First : RunKind::Repeat;
  const testsupport::RunResult rerun = testsupport::runProcess(
      (dir / "UPDATE.EXE").string(), {"APP"}, dir, {{"TMP", (dir / "TMP").string()}});
  EXPECT_EQ(rerun.exitStatus, 0) << rerun.output;
  EXPECT_EQ(treeViolations(s, dir / "APP", dir / "TMP", rerun.exitStatus, killedRunsOwn, kind),
            std::vector<std::string>{});
  return partlyNew;
}

// Starts `argv` in `dir` with TMP set to dir/TMP, without waiting for it.
inline pid_t startQuietly(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
  return testsupport::spawnProcess(argv, {"TMP=" + (dir / "TMP").string()}, dir);
}

// The kills that landed before the run ended, and those of them that found
// the tree partly replaced.
struct KillTally {
  int landed = 0;
  int partlyNew = 0;
};

// Kills a run of the large tree's patch in `dir` once for each delay, each
// time on a fresh copy of the tree before it: `kill` starts the run, kills
// it that far into its apply pass and gives waitpid's status. Where the
// kill landed before the run ended, what it left and the run after it are
// checked (checkRerunAfterKill, with what `excuseAfterKill` then says the
// killed run may leave behind).
inline KillTally killEachTime(const Scenario& s, const std::filesystem::path& dir, const std::vector<int>& delays,
                              const char* unit, const std::function<int(int)>& kill,
                              const std::function<std::function<bool(const std::filesystem::path&)>()>& excuseAfterKill) {
  KillTally tally;
  for (const int delay : delays) {
    SCOPED_TRACE("killed " + std::to_string(delay) + " " + unit + " into the apply pass");
    layOut(dir / "APP", s.before);
    const int status = kill(delay);
    if (!WIFSIGNALED(status)) continue;  // it was done before the kill came
    ++tally.landed;
    tally.partlyNew += checkRerunAfterKill(s, dir, excuseAfterKill()) ? 1 : 0;
  }
  return tally;
}

}  // namespace ql::reliability
