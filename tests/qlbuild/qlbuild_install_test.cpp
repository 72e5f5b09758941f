// make install's layout at work: the build installed into a scratch
// DESTDIR by CMake's install rules, the installed qlbuild run from another
// directory with each --target, taking its stubs from lib/quillon, and each
// patch applied on its system (natively, under Wine, in DOSBox) where that
// system's stub was built and its emulator is there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;

constexpr std::time_t kStamp = 1600000000;
const char kPrefix[] = "/opt/quillon";

class InstalledQlbuild : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::RunRequest install;
    install.program = QL_CMAKE_COMMAND;
    install.args = {"--install", QL_BINARY_DIR, "--prefix", kPrefix};
    install.envAdditions = {{"DESTDIR", (dir / "dest").string()}};
    const RunResult installed = testsupport::runProcess(install);
    ASSERT_EQ(installed.exitStatus, 0) << installed.output << installed.errorOutput;
    writeTree(dir / "V1", "1");
    writeTree(dir / "V2", "2");
    fs::create_directories(dir / "work");
  }

  fs::path installed(const std::string& relative) const { return dir / "dest" / (kPrefix + 1) / relative; }

  // 8.3 names throughout, so the same tree serves DOS.
  void writeTree(const fs::path& root, const std::string& version) {
    const std::pair<const char*, std::string> files[] = {
        {"APP.EXE", std::string(20000, 'a') + version + std::string(20000, 'b')},
        {"DOC/README.TXT", "read me " + version + "\n"},
    };
    for (const auto& [name, content] : files) {
      testsupport::writeFile(root / name, content);
      const timespec times[2] = {{kStamp, 0}, {kStamp, 0}};
      utimensat(AT_FDCWD, (root / name).c_str(), times, 0);
    }
  }

  RunResult runInstalled(const std::vector<std::string>& args) {
    testsupport::RunRequest request;
    request.program = installed("bin/qlbuild").string();
    request.args = args;
    request.cwd = dir / "work";
    return testsupport::runProcess(request);
  }

  testsupport::ScratchDir dir;
};

struct TargetCase {
  const char* target;
  const char* stub;
  const char* kind;
};

// Every target's stub is found in lib/quillon by a qlbuild run elsewhere,
// named in the build's listing and in --list, and the patch applies.
TEST_F(InstalledQlbuild, RunsFromAnotherDirectoryWithEveryTargetAndItsPatchApplies) {
  EXPECT_TRUE(fs::exists(installed("share/man/man1/qlbuild.1")));
  const TargetCase targets[] = {{"posix", "qlpatch", "POSIX"}, {"dos", "QLPATCH.EXE", "DOS"},
                                {"windows", "qlpatch.exe", "Windows"}};
  for (const TargetCase& t : targets) {
    SCOPED_TRACE(t.target);
    const fs::path stub = installed("lib/quillon") / t.stub;
    if (!fs::exists(stub)) {
      ADD_FAILURE_AT(__FILE__, __LINE__) << "no " << stub << " installed";
      continue;
    }
    const fs::path drive = dir / t.target;
    fs::create_directories(drive);
    fs::copy(dir / "V1", drive / "APP", fs::copy_options::recursive);
    const RunResult built = runInstalled({"--old", "../V1", "--new", "../V2", "--no-confirmation", "--target",
                                          t.target, "-o", (drive / "UPDATE.EXE").string()});
    ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;
    EXPECT_NE(built.output.find("Stub: " + stub.string() + "\n"), std::string::npos) << built.output;
    const RunResult listed = runInstalled({"--list", (drive / "UPDATE.EXE").string()});
    EXPECT_NE(listed.output.find(std::string("Stub: ") + t.kind + " applier"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find(", as " + stub.string() + "\n"), std::string::npos) << listed.output;

    const std::string target = t.target;
    if (target == "posix") {
      const RunResult applied =
          testsupport::runProcess((drive / "UPDATE.EXE").string(), {"APP"}, drive, {{"TMP", drive.string()}});
      EXPECT_EQ(applied.exitStatus, 0) << applied.output;
    } else if (target == "windows") {
      const std::string wineRun = std::string(QL_SOURCE_DIR) + "/scripts/wine-run";
      if (testsupport::runProcess(wineRun, {"--check"}).exitStatus != 0) continue;  // no Wine: built only
      const RunResult applied =
          testsupport::runProcess(wineRun, {"./UPDATE.EXE", "APP"}, drive, {{"TMP", drive.string()}});
      EXPECT_EQ(applied.exitStatus, 0) << applied.output;
    } else {
      const std::string dosboxRun = std::string(QL_SOURCE_DIR) + "/scripts/dosbox-run";
      if (testsupport::runProcess(dosboxRun, {"--check"}).exitStatus != 0) continue;  // no DOSBox: built only
      fs::create_directories(drive / "TMP");
      testsupport::RunRequest request;
      request.program = dosboxRun;
      request.args = {"UPDATE.EXE", "APP"};
      request.cwd = drive;
      request.envAdditions = {{"TMP", (drive / "TMP").string()}};
      request.timeout = std::chrono::milliseconds(90000);  // DOSBox starts and runs slower than the host
      const RunResult applied = testsupport::runProcess(request);
      EXPECT_FALSE(applied.timedOut) << "DOSBox did not finish";
      EXPECT_EQ(applied.exitStatus, 0) << applied.output << applied.errorOutput;
    }
    EXPECT_EQ(testsupport::readFile(drive / "APP/APP.EXE"), testsupport::readFile(dir / "V2/APP.EXE"));
    EXPECT_EQ(testsupport::readFile(drive / "APP/DOC/README.TXT"), testsupport::readFile(dir / "V2/DOC/README.TXT"));
  }
}

}  // namespace
}  // namespace ql
