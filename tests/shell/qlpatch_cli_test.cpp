// The real qlpatch binary on its command line, run the way a user starts a
// patch: copied into a directory under a DOS name and started as
// ./NAME.EXE from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsageLine = "Usage: Patchname.exe [path]\n";

// With standard output a pipe, the Fresh usage reaches it ahead of the Shared
// text still in its buffer, possibly in the middle of a word. Taking it out
// and joining the wrapped lines gives the Shared text in one piece.
std::string sharedTextOf(std::string output, const std::string& usage, bool* hadUsage) {
  const size_t at = output.find(usage);
  *hadUsage = at != std::string::npos;
  if (*hadUsage) output.erase(at, usage.size());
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
  std::vector<std::string> shown;  // Shared texts, in order
  bool usageOnNewLine = false;     // message 42 leaves no room for "Usage:"
};

const char* const kBanner = "Patch file using Quillon technology ";
const char* const kLongNames =
    "Unfortunatly Lindra for DOS will only support old style 8.3 format filenames like all "
    "DOS programs, please use Lindra for Win95/NT to use long filenames.";

const CliCase kCliCases[] = {
    {"Help", "UPDATE.EXE", {"-h"}, 0, {kBanner}},
    {"HelpAfterTwoPaths", "UPDATE.EXE", {"OLD", "NEW", "-h"}, 0, {kBanner}},
    {"IllegalOption", "UPDATE.EXE", {"-x"}, 1, {kBanner, "Illegal option \"-x\" used!"}},
    {"ThreePaths", "UPDATE.EXE", {"A", "B", "C"}, 1, {kBanner, "Too many parameters!"}},
    {"LongComponent", "UPDATE.EXE", {"OLD\\ABCDEFGHI"}, 1, {kBanner, kLongNames}, true},
    {"LongComponentAfterSlash", "UPDATE.EXE", {"/tmp/ABCDEFGHI"}, 1, {kBanner, kLongNames}, true},
    {"LongOwnName", "LONGPATCH.EXE", {}, 1, {kBanner, kLongNames}, true},
};

class QlpatchCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(QlpatchCli, PrintsAndExitsAsTheCommandLineSays) {
  const CliCase& c = GetParam();
  testsupport::ScratchDir scratch;
  const fs::path program = scratch / c.programName;
  fs::copy_file(QL_STUB_PATH, program);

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
  bool hadUsage = false;
  const std::string usage = std::string(c.usageOnNewLine ? "\n" : "") + kUsageLine;
  const std::string shared = sharedTextOf(result.output, usage, &hadUsage);
  EXPECT_TRUE(hadUsage) << result.output;
  size_t from = 0;
  for (const std::string& text : c.shown) {
    const size_t at = shared.find(text, from);
    EXPECT_NE(at, std::string::npos) << "missing \"" << text << "\" in:\n" << result.output;
    if (at != std::string::npos) from = at + text.size();
  }
  if (c.exitStatus == 0) {
    EXPECT_EQ(shared.find("Illegal"), std::string::npos) << result.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, QlpatchCli, ::testing::ValuesIn(kCliCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every "/" of an argument is a separator for the program: a host path made
// of short components passes the 8.3 rule that it would break as one name.
TEST(QlpatchCliPaths, SlashesInArgumentsSeparateComponents) {
  testsupport::ScratchDir scratch;
  const fs::path program = scratch / "UPDATE.EXE";
  fs::copy_file(QL_STUB_PATH, program);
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
