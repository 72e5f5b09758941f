// qlbuild's own command line as a user first meets it: the help text and a
// run that lacks what it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;

RunResult runQlbuild(const testsupport::ScratchDir& dir, const std::vector<std::string>& args) {
  testsupport::RunRequest request;
  request.program = QL_BUILDER_PATH;
  request.args = args;
  request.cwd = dir.path();
  request.timeout = std::chrono::milliseconds(20000);
  return testsupport::runProcess(request);
}

// Every option shows the kind of value it takes, in its group, without
// CLI11's type and check tags.
TEST(QlbuildCli, HelpNamesEachValueAndGroupsTheOptions) {
  testsupport::ScratchDir dir;
  const RunResult help = runQlbuild(dir, {"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  const std::string& text = help.output;
  for (const char* shown :
       {"\nInput trees:\n  --old DIR ...  ", "\n  --new DIR  ", "\nTexts (", "\n  --notice FILE  ",
        "\n  --comment FILE  ", "\nBehaviour of the patch:\n", "\n  --backup-folder NAME  ",
        "\n  --optional GLOB ...  ", "\n  --quiet-optional GLOB ...  ", "\nOutput:\n",
        "\n  -o,--output FILE  ", "\n  --stub FILE  ", "\n  --list FILE  "}) {
    EXPECT_NE(text.find(shown), std::string::npos) << "no \"" << shown << "\" in:\n" << text;
  }
  for (const char* tag : {"TEXT", ":DIR", ":FILE", "Excludes", "Options:"}) {
    EXPECT_EQ(text.find(tag), std::string::npos) << "\"" << tag << "\" in:\n" << text;
  }
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos) << "one blank line between groups:\n" << text;
}

struct MissingCase {
  const char* name;
  std::vector<std::string> args;
  const char* line;  // the whole of standard error
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

const MissingCase kMissingCases[] = {
    {"NoArguments", {}, "qlbuild: missing --new DIR and -o FILE (see qlbuild --help)\n"},
    {"NoOutput", {"--new", "."}, "qlbuild: missing -o FILE (see qlbuild --help)\n"},
    {"NoNewTree", {"-o", "UPDATE.EXE"}, "qlbuild: missing --new DIR (see qlbuild --help)\n"},
};

class QlbuildMissing : public ::testing::TestWithParam<MissingCase> {};

// One line names what is missing and where to read more; nothing is written.
TEST_P(QlbuildMissing, SaysInOneLineWhatIsMissing) {
  testsupport::ScratchDir dir;
  const RunResult result = runQlbuild(dir, GetParam().args);
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.errorOutput, GetParam().line);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, QlbuildMissing, ::testing::ValuesIn(kMissingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ql
