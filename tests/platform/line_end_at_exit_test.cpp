// The last line at exit: on a terminal a run that stops in the middle of a
// line gets its line ended, so the shell's prompt starts on a line of its
// own; redirected output keeps exactly the bytes the program wrote.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/terminal_run.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

struct LineEndCase {
  const char* name;
  std::vector<std::string> args;
  int exitStatus;
  const char* lastText;  // how the redirected output ends
  bool lineOpen;         // the console writer's column is not 0 at exit
};

void PrintTo(const LineEndCase& c, std::ostream* os) { *os << c.name; }

bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The bytes as the terminal shows them: every line feed as CR LF.
std::string asOnTerminal(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

// A stub with nothing attached stops at message 13, which has no line end;
// the usage after an illegal option ends its own line.
const LineEndCase kLineEndCases[] = {
    {"MessageWithoutLineEnd", {}, 13, "unreadable or not a patch file.", true},
    {"UsageEndsItsOwnLine", {"-x"}, 1, "Usage: Patchname.exe [path]\n", false},
};

class LineEndAtExit : public ::testing::TestWithParam<LineEndCase> {
 protected:
  void SetUp() override {
    fs::copy_file(QL_STUB_PATH, scratch / "UPDATE.EXE");
    fs::create_directories(scratch / "TMP");
  }

  testsupport::ScratchDir scratch;
};

TEST_P(LineEndAtExit, RedirectedOutputEndsAsWritten) {
  const testsupport::PipeRun run =
      testsupport::runOnPipes(scratch.path(), GetParam().args, [](auto&&...) {});
  ASSERT_TRUE(WIFEXITED(run.status)) << run.seen;
  EXPECT_EQ(WEXITSTATUS(run.status), GetParam().exitStatus) << run.seen;
  EXPECT_TRUE(endsWith(run.seen, GetParam().lastText)) << run.seen;
}

// Byte for byte the redirected text, plus one line end where the last line
// was left open.
TEST_P(LineEndAtExit, TerminalAddsOnlyTheMissingLineEnd) {
  const testsupport::PipeRun redirected =
      testsupport::runOnPipes(scratch.path(), GetParam().args, [](auto&&...) {});
  const testsupport::TerminalRun onTerminal =
      testsupport::runOnTerminal(scratch.path(), GetParam().args, [](auto&&...) {});
  ASSERT_TRUE(WIFEXITED(onTerminal.status)) << onTerminal.seen;
  EXPECT_EQ(WEXITSTATUS(onTerminal.status), GetParam().exitStatus) << onTerminal.seen;
  EXPECT_EQ(onTerminal.seen,
            asOnTerminal(redirected.seen + (GetParam().lineOpen ? "\n" : "")));
}

INSTANTIATE_TEST_SUITE_P(Cases, LineEndAtExit, ::testing::ValuesIn(kLineEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ql
