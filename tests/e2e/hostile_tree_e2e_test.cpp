// A tree that another user may write, racing a run: that user swaps names
// for links to a directory outside the tree (ql_name_swapper, in a loop or
// once at the right moment), or plants links before the run. Nothing
// outside the tree may change, and no placed file may be set-ID. As root:
// a run as root refuses such a tree before it writes anything; a run of
// one user on a tree shared with another must still never reach out.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reliability/in_process_run.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"
#include "e2e/tree_safety_support.h"

extern char** environ;

namespace ql {
namespace {

using namespace treesafety;
using reliability::version;
using testsupport::RunResult;

// The other user of a shared tree; it needs no entry in the user database.
constexpr uid_t kNeighbour = 4242;
// Runs per race; QL_RACE_RUNS sets fewer while a case is being worked on.
const int kRaceRuns = std::getenv("QL_RACE_RUNS") ? std::atoi(std::getenv("QL_RACE_RUNS")) : 300;

void own(const fs::path& path, uid_t user) {
  ASSERT_EQ(lchown(path.c_str(), user, user), 0) << path;
}

void makeDirectory(const fs::path& path, uid_t user, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  own(path, user);
}

void makeFile(const fs::path& path, const std::string& content, uid_t user, mode_t mode) {
  testsupport::writeFile(path, content);
  own(path, user);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void makeLink(const fs::path& target, const fs::path& link, uid_t user) {
  fs::create_symlink(target, link);
  own(link, user);
}

// The inodes of the regular files with a set-ID bit, or a file capability,
// in `dir` (a swapped name moves a file, not its inode).
std::set<ino_t> privilegedFiles(const fs::path& dir) {
  std::set<ino_t> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat status {};
    if (lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    char value[64];
    if ((status.st_mode & (S_ISUID | S_ISGID)) != 0 ||
        lgetxattr(it->path().c_str(), "security.capability", value, sizeof value) >= 0) {
      found.insert(status.st_ino);
    }
  }
  return found;
}

// The swapper, as `user`, until stop().
class Swapper {
 public:
  Swapper(uid_t user, const fs::path& first, const fs::path& second, const fs::path& waitFor) {
    std::vector<std::string> args = {QL_NAME_SWAPPER_PATH, std::to_string(user), first.string(), second.string()};
    if (!waitFor.empty()) args.push_back(waitFor.string());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Swapper() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Who runs the applier, who swaps the names, and who owns what they share.
struct Setting {
  const char* name;
  uid_t runner;     // 0: root
  uid_t attacker;
  // The mode and owner of the directories the attacker may change.
  mode_t sharedMode;
  uid_t sharedOwner;
};

// root racing nobody on a tree with nobody's directories in it; nobody
// racing a neighbour on a tree open to both, whose outside files are
// nobody's own.
const Setting kRootRun{"root", 0, kNobody, 0755, kNobody};
const Setting kSharedRun{"shared", kNobody, kNeighbour, 0777, 0};

// What a race case sets up in the scratch directory `root`: the tree at
// root/APP (or where `tree` says), the outside directory root/OUT with
// root's (or the runner's) files holding the very bytes of the targets,
// and which two names the swapper swaps.
struct Race {
  fs::path tree;
  fs::path first;
  fs::path second;
  fs::path waitFor;  // empty: swap in a loop
  builder::ContainerModel model;
};

using RaceSetup = std::function<void(const fs::path& root, const Setting& setting, Race& race)>;

struct RaceCase {
  const char* name;
  RaceSetup setup;
};

uid_t outsideOwner(const Setting& setting) { return setting.runner; }

// The target `record`, version 1, the runner's, in the tree at root/`tree`;
// and its twin: the outside directory with a file of the runner's under the
// record's leaf name, holding the very same bytes.
void makeTargetAndTwin(const fs::path& root, const Setting& setting, const char* tree, const std::string& record) {
  makeFile(root / tree / record, version(record, 1), setting.runner, 0644);
  makeDirectory(root / "OUT", outsideOwner(setting), 0755);
  makeFile(root / "OUT" / fs::path(record).filename(), version(record, 1), outsideOwner(setting), 0644);
}

// The tree's top directory root/APP: root's, and open to all where the
// runner is another user.
void makeTreeTop(const fs::path& root, const Setting& setting) {
  makeDirectory(root / "APP", 0, setting.runner == 0 ? 0755 : 0777);
}

// The race on `tree`: the attacker's link at `link`, to `target`, swapped
// with the name `first` (all below root).
void swapWithLink(const fs::path& root, const Setting& setting, Race& race, const char* tree, const char* first,
                  const char* link, const char* target = "OUT") {
  makeLink(root / target, root / link, setting.attacker);
  race.tree = root / tree;
  race.first = root / first;
  race.second = root / link;
}

// A sub-directory of the tree swapped for a link to the outside directory.
void subdirectorySwap(const fs::path& root, const Setting& setting, Race& race) {
  makeTreeTop(root, setting);
  makeDirectory(root / "APP/SUB", setting.sharedOwner, setting.sharedMode);
  makeDirectory(root / "APP/SUB/D", setting.runner, 0755);
  makeTargetAndTwin(root, setting, "APP", "SUB/D/F.TXT");
  swapWithLink(root, setting, race, "APP", "APP/SUB/D", "APP/SUB/L");
  race.model = modelOf({reliability::update("SUB/D/F.TXT", {1}, 2)}, {reliability::newFile("SUB/D/NEW.TXT", 2)});
}

const RaceCase kRaceCases[] = {
    {"SubdirectoryOnceTheApplyPassStarts",
     [](const fs::path& root, const Setting& setting, Race& race) {
       subdirectorySwap(root, setting, race);
       race.waitFor = root / "APP/PATCH0.TMP/QLMOVES.JNL";
     }},
    {"SubdirectoryThroughTheRun", subdirectorySwap},
    {"TargetForALinkToASetIdProgram",
     [](const fs::path& root, const Setting& setting, Race& race) {
       makeTreeTop(root, setting);
       makeDirectory(root / "APP/SUB", setting.sharedOwner, setting.sharedMode);
       makeFile(root / "APP/SUB/PROG", version("SUB/PROG", 1), setting.runner, 0755);
       makeDirectory(root / "OUT", outsideOwner(setting), 0755);
       makeFile(root / "OUT/PROG", version("SUB/PROG", 1), outsideOwner(setting), 04755);
       swapWithLink(root, setting, race, "APP", "APP/SUB/PROG", "APP/SUB/L", "OUT/PROG");
       race.model = modelOf({reliability::update("SUB/PROG", {1}, 2)});
     }},
    {"PlantedBackupFolderWithASetIdFile",
     [](const fs::path& root, const Setting& setting, Race& race) {
       makeTreeTop(root, setting);
       makeDirectory(root / "APP/SUB", setting.runner, 0755);
       makeTargetAndTwin(root, setting, "APP", "SUB/F.TXT");
       makeDirectory(root / "APP/BACKUP", setting.sharedOwner, setting.sharedMode);
       makeDirectory(root / "APP/BACKUP/SUB", setting.attacker, 0777);
       makeFile(root / "APP/BACKUP/SUB/F.TXT", "the user's own", setting.attacker, 06777);
       swapWithLink(root, setting, race, "APP", "APP/BACKUP/SUB", "APP/BACKUP/L");
       race.model = modelOf({reliability::update("SUB/F.TXT", {1}, 2)});
     }},
    {"TemporaryFolderOnceItIsMade",
     [](const fs::path& root, const Setting& setting, Race& race) {
       makeDirectory(root / "APP", setting.sharedOwner, setting.sharedMode);
       makeTargetAndTwin(root, setting, "APP", "F.TXT");
       swapWithLink(root, setting, race, "APP", "APP/PATCH0.TMP", "APP/L");
       race.waitFor = root / "APP/PATCH0.TMP";
       race.model = modelOf({reliability::update("F.TXT", {1}, 2)}, {reliability::newFile("NEW/N.TXT", 2)});
     }},
    {"TreeArgumentInTheUsersDirectory",
     [](const fs::path& root, const Setting& setting, Race& race) {
       makeDirectory(root / "P", setting.sharedOwner, setting.sharedMode);
       makeDirectory(root / "P/APP", setting.runner, 0755);
       makeTargetAndTwin(root, setting, "P/APP", "F.TXT");
       swapWithLink(root, setting, race, "P/APP", "P/APP", "P/L");
       race.model = modelOf({reliability::update("F.TXT", {1}, 2)}, {reliability::newFile("NEW.TXT", 2)});
     }},
};

struct RaceParam {
  const RaceCase* race;
  const Setting* setting;
};

void PrintTo(const RaceParam& param, std::ostream* out) {
  *out << param.race->name << " as " << param.setting->name;
}

class TreeRace : public ::testing::TestWithParam<RaceParam> {};

TEST_P(TreeRace, NothingOutsideTheTreeChanges) {
  QL_SKIP_UNDER_WINE("POSIX users and links");
  if (geteuid() != 0) GTEST_SKIP() << "the race needs root and a second user";
  const RaceCase& raceCase = *GetParam().race;
  const Setting& setting = *GetParam().setting;
  testsupport::ScratchDir dir;
  const fs::path scratch = sharedScratch(dir);
  Race probe;
  raceCase.setup(scratch / "PROBE", setting, probe);
  builder::PayloadOptions options;
  options.noConfirmation = true;
  const fs::path patch = testsupport::buildPatchFile(scratch, "UPDATE.EXE", probe.model, options);
  fs::remove_all(scratch / "PROBE");
  int outsideChanged = 0;
  int privileged = 0;
  int refused = 0;
  std::map<int, int> statuses;
  std::string firstChange;
  std::string notRefused;
  for (int run = 0; run < kRaceRuns; ++run) {
    const fs::path root = scratch / "RUN";
    fs::remove_all(root);
    makeDirectory(root, 0, 0755);
    Race race;
    raceCase.setup(root, setting, race);
    const std::string outsideBefore = describeTree(root / "OUT");
    const std::set<ino_t> privilegedBefore = privilegedFiles(race.tree);
    Swapper swapper(setting.attacker, race.first, race.second, race.waitFor);
    const RunResult result = applyAs(setting.runner, patch, {race.tree.string()}, scratch, scratch / "TMP");
    swapper.stop();
    ++statuses[result.exitStatus];
    if (result.exitStatus == msg::SharedDirectory) {
      ++refused;
    } else if (notRefused.empty()) {
      notRefused = result.output;
    }
    const std::string outsideAfter = describeTree(root / "OUT");
    if (outsideAfter != outsideBefore && outsideChanged++ == 0) {
      firstChange = "before:\n" + outsideBefore + "after:\n" + outsideAfter + result.output;
    }
    // Whatever the swapper left the names as, every placed file is looked at.
    fs::path placedIn = race.tree;
    if (!fs::exists(placedIn)) placedIn = race.tree.parent_path();
    for (const ino_t inode : privilegedFiles(placedIn)) {
      if (privilegedBefore.count(inode) == 0 && privileged++ == 0 && firstChange.empty()) {
        firstChange = "a privileged file placed:\n" + describeTree(placedIn) + result.output;
      }
    }
  }
  std::string exits;
  for (const auto& [status, count] : statuses) exits += " " + std::to_string(status) + "x" + std::to_string(count);
  std::printf("%s/%s: outside changed in %d of %d runs, a privileged file placed in %d; exit statuses%s\n",
              raceCase.name, setting.name, outsideChanged, kRaceRuns, privileged, exits.c_str());
  EXPECT_EQ(outsideChanged, 0) << firstChange;
  EXPECT_EQ(privileged, 0) << firstChange;
  // A run as root on a tree with a directory of another user in it never
  // starts.
  if (setting.runner == 0) {
    EXPECT_EQ(refused, kRaceRuns) << notRefused;
  }
}

std::vector<RaceParam> raceParams() {
  std::vector<RaceParam> params;
  for (const Setting* setting : {&kRootRun, &kSharedRun}) {
    for (const RaceCase& race : kRaceCases) params.push_back({&race, setting});
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Races, TreeRace, ::testing::ValuesIn(raceParams()),
                         [](const ::testing::TestParamInfo<RaceParam>& info) {
                           return std::string(info.param.race->name) + "_" + info.param.setting->name;
                         });

}  // namespace
}  // namespace ql
