// The real qlpatch binary on its command line, run the way a user starts a
// patch: copied into a directory and started as ./NAME.EXE from there.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsageLine = "Usage: Patchname.exe [path]\n";

// The output with its wrapped lines joined, so that a message reads in one
// piece wherever the wrapper broke it.
std::string joinedLines(const std::string& output) {
  std::string joined;
  for (char c : output) {
    if (c == '\n') c = ' ';
    if (c == ' ' && !joined.empty() && joined.back() == ' ') continue;
    joined += c;
  }
  return joined;
}

struct CliCase {
  const char* name;
  const char* programName;  // the name the binary is copied under
  std::vector<std::string> args;
  int exitStatus;
  std::vector<std::string> shown;  // texts, in order
  bool usage;                      // the output ends with the usage
};

// A failing case names itself instead of showing its bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

const char* const kBanner = "Patch file using Quillon technology ";
const char* const kUsage = "Usage: Patchname.exe [path]";
// The bare stub carries no payload: a run that gets past the command line
// stops there.
const char* const kNoPayload = "unreadable or not a patch file.";

// POSIX takes long names, so paths and program names of any length get past
// the command line; the 8.3 rule belongs to DOS.
const CliCase kCliCases[] = {
    {"Help", "UPDATE.EXE", {"-h"}, 0, {kBanner, kUsage}, true},
    {"HelpAfterTwoPaths", "UPDATE.EXE", {"OLD", "NEW", "-h"}, 0, {kBanner, kUsage}, true},
    {"IllegalOption", "UPDATE.EXE", {"-x"}, 1, {kBanner, "Illegal option \"-x\" used!", kUsage},
     true},
    {"ThreePaths", "UPDATE.EXE", {"A", "B", "C"}, 1, {kBanner, "Too many parameters!", kUsage},
     true},
    {"LongComponent", "UPDATE.EXE", {"OLD\\ABCDEFGHI"}, 13, {kBanner, kNoPayload}, false},
    {"LongComponentAfterSlash", "UPDATE.EXE", {"/tmp/ABCDEFGHI"}, 13, {kBanner, kNoPayload},
     false},
    {"ParentDirectory", "UPDATE.EXE", {"../APP/SUB.DIR.X"}, 13, {kBanner, kNoPayload}, false},
    {"LongOwnName", "LONGPATCH.EXE", {}, 13, {kBanner, "\"LONGPATCH.EXE\" unreadable"}, false},
};

class QlpatchCli : public ::testing::TestWithParam<CliCase> {};

// Standard output is a pipe here; the texts still come in the order a
// terminal would show them.
TEST_P(QlpatchCli, PrintsAndExitsAsTheCommandLineSays) {
  QL_SKIP_UNDER_DOS("on DOS the Shared route holds the banner back while output is redirected, "
                    "and names keep the 8.3 rule (tests/dos has the DOS command-line table)");
  const CliCase& c = GetParam();
  testsupport::ScratchDir scratch;
  const fs::path program = scratch / c.programName;
  fs::copy_file(testsupport::stubPath(), program);

  testsupport::RunRequest request;
  request.program = program.string();
  request.argv0 = std::string("./") + c.programName;
  request.args = c.args;
  request.cwd = scratch.path();
  request.timeout = std::chrono::milliseconds(20000);
  const testsupport::RunResult result = testsupport::runProcess(request);

  ASSERT_FALSE(result.timedOut);
  ASSERT_EQ(result.terminatingSignal, 0);
  EXPECT_EQ(result.exitStatus, c.exitStatus) << result.output;
  const std::string joined = joinedLines(result.output);
  size_t from = 0;
  for (std::string text : c.shown) {
    // The Windows build's own path is the module's full path, not argv0:
    // only the end of a quoted path is the same.
    if (testsupport::applierUnderWine() && text[0] == '"') text = "\\" + text.substr(1);
    const size_t at = joined.find(text, from);
    EXPECT_NE(at, std::string::npos) << "missing \"" << text << "\" in:\n" << result.output;
    if (at != std::string::npos) from = at + text.size();
  }
  const std::string& out = result.output;
  const bool endsWithUsage =
      out.size() >= std::strlen(kUsageLine) &&
      out.compare(out.size() - std::strlen(kUsageLine), std::string::npos, kUsageLine) == 0;
  EXPECT_EQ(endsWithUsage, c.usage) << out;
  EXPECT_EQ(out.find("Unfortunatly"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sorry"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, QlpatchCli, ::testing::ValuesIn(kCliCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every "/" of an argument is a separator for the program, so a host path
// reaches the patch opening stage as a path of components.
TEST(QlpatchCliPaths, SlashesInArgumentsSeparateComponents) {
  testsupport::ScratchDir scratch;
  const fs::path program = scratch / "UPDATE.EXE";
  fs::copy_file(testsupport::stubPath(), program);
  testsupport::RunRequest request;
  request.program = program.string();
  request.argv0 = "./UPDATE.EXE";
  request.args = {"/tmp/OLDAPP/SUB"};  // 15 characters as one component
  request.cwd = scratch.path();
  request.timeout = std::chrono::milliseconds(20000);
  const testsupport::RunResult result = testsupport::runProcess(request);
  ASSERT_FALSE(result.timedOut);
  EXPECT_NE(result.exitStatus, 1) << result.output;
  EXPECT_EQ(result.output.find("Unfortunatly"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find(kUsageLine), std::string::npos) << result.output;
}

}  // namespace
}  // namespace ql
