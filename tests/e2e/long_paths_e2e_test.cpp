// Paths as the host takes and shows them: deep paths up to the host's own
// limit, one beyond it refused before anything is written, and the
// separator a user of the host reads in messages.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

#include "format/bytes.h"
#include "support/record_builders.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::TreeSnapshot;

using builder::bytesOf;

// The separator the applier shows: "\" on Windows, "/" on POSIX.
const char* const kShown = testsupport::applierUnderWine() ? "\\" : "/";

std::string shown(std::string path) {
  for (char& c : path) {
    if (c == '/' || c == '\\') c = kShown[0];
  }
  return path;
}

class LongPathsE2E : public ::testing::Test {
 protected:
  // UPDATE.EXE in the scratch directory, holding an update of `name`.
  void buildPatch(const std::string& name) {
    builder::ContainerModel model;
    model.comment = bytesOf("Test patch");
    model.roots.push_back({});
    model.roots[0].records = {
        builder::makeUpdateRecord(name, {bytesOf("version 1")}, bytesOf("version 2"))};
    builder::PayloadOptions options;
    options.noConfirmation = true;
    testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", model, options);
    fs::create_directories(dir / "TMP");
  }

  RunResult run(const std::vector<std::string>& args, const std::string& program = "./UPDATE.EXE") {
    testsupport::RunRequest request;
    request.program = program;
    request.args = args;
    request.cwd = dir.path();
    request.envAdditions = {{"TMP", (dir / "TMP").string()}};
    return testsupport::runProcess(request);
  }

  // A directory below the scratch directory whose absolute path has
  // exactly `length` characters.
  fs::path directoryOfLength(size_t length) {
    std::string path = (dir / "APP").string();
    while (path.size() < length) {
      const size_t room = length - path.size() - 1;
      // No component is left shorter than 2 characters.
      const size_t part = room > 100 ? 50 : (room > 50 ? room - 25 : room);
      path += "/" + std::string(part, 'd');
    }
    fs::create_directories(path);
    return path;
  }

  testsupport::ScratchDir dir;
};

// A file 370 characters deep (338 under Wine) is updated when the patch is
// given the full path of its folder, after 70 arguments that change
// nothing: the target is read from beyond the 64th argument, and an
// argument longer than 255 characters is taken whole.
TEST_F(LongPathsE2E, DeepFileIsUpdatedThroughItsFullPath) {
  const size_t depth = testsupport::applierUnderWine() ? 338 : 370;
  const std::string name = "SUB/DEEP.DAT";
  const fs::path target = directoryOfLength(depth - name.size() - 1);
  testsupport::writeFile(target / name, "version 1");
  ASSERT_EQ((target / name).string().size(), depth);
  buildPatch("SUB\\DEEP.DAT");

  std::vector<std::string> args(70, "-auto");
  args.push_back(target.string());
  const RunResult result = run(args);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("Preparing update of file \"" + shown(name) + "\": (ok)"), std::string::npos)
      << result.output;
  EXPECT_EQ(testsupport::readFile(target / name), bytesOf("version 2"));
  EXPECT_EQ(testsupport::readFile(target / "BACKUP" / name), bytesOf("version 1"));
}

// The target fits PATH_MAX, its staged copy in PATCH0.TMP would not: the
// run says so before it writes anything, instead of finding no source.
TEST_F(LongPathsE2E, PathBeyondTheHostsLimitFailsBeforeAnythingIsWritten) {
  QL_SKIP_UNDER_WINE("Windows takes 32,767 characters, more than a Unix path under Wine");
  const std::string name = "SUB/FILE.DAT";
  const fs::path target = directoryOfLength(PATH_MAX - 20);
  testsupport::writeFile(target / name, "version 1");
  ASSERT_LT((target / name).string().size(), static_cast<size_t>(PATH_MAX));
  ASSERT_GE((target / "PATCH0.TMP" / name).string().size(), static_cast<size_t>(PATH_MAX));
  buildPatch("SUB\\FILE.DAT");
  const TreeSnapshot before = testsupport::snapshotTree(target);

  const RunResult result = run({target.string()});
  EXPECT_EQ(result.exitStatus, 45) << result.output;
  EXPECT_NE(result.output.find("Error, the path of \"SUB/FILE.DAT\" is too long for this system."),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("no matching source"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Preparing update"), std::string::npos) << result.output;
  EXPECT_EQ(testsupport::snapshotTree(target), before) << "the run wrote into the tree";
  EXPECT_TRUE(fs::is_empty(dir / "TMP"));
}

// Every path and name a message shows, %m, %s and %p, uses the host's
// separator; the patch names its files with "\" all the same.
TEST_F(LongPathsE2E, MessagesShowPathsWithTheHostsSeparator) {
  testsupport::writeFile(dir / "DIR/APP/SUB/NEW.DAT", "version 1");
  buildPatch("SUB\\NEW.DAT");
  const RunResult tested = run({"DIR/APP", "-t"});
  EXPECT_EQ(tested.exitStatus, 0) << tested.output;
  for (const std::string& line : {"Preparing update of file \"" + shown("SUB/NEW.DAT") + "\": (ok)",
                                  "Ok. Patch file applicable to \"" + shown("DIR/APP") + "\"."}) {
    EXPECT_NE(tested.output.find(line), std::string::npos) << line << "\n" << tested.output;
  }

  // The stub alone is no patch; %p shows its own path (on Windows the
  // module's full path).
  fs::create_directories(dir / "SUB");
  fs::copy_file(testsupport::stubPath(), dir / "SUB/UPDATE.EXE");
  fs::permissions(dir / "SUB/UPDATE.EXE", fs::perms::owner_all);
  const RunResult bare = run({}, "SUB/UPDATE.EXE");
  EXPECT_EQ(bare.exitStatus, 13) << bare.output;
  const std::string own = testsupport::applierUnderWine() ? "\\SUB\\UPDATE.EXE\" unreadable"
                                                         : "\"SUB/UPDATE.EXE\" unreadable";
  EXPECT_NE(bare.output.find(own), std::string::npos) << bare.output;
}

}  // namespace
}  // namespace ql
