// The command line, the 8.3 name rule (on a DOS host, and its absence on a
// host with long names) and the exit statuses of a run that ends at the
// command line.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/scripted_platform.h"
#include "shell/command_line.h"
#include "shell/console.h"
#include "shell/dos_name.h"
#include "app/entry.h"

namespace ql {
namespace {

// Argument lists go through parseCommandLine alone and through a whole runApplier call, both on a
// scripted host that records what is printed. A run can end in two ways: by a returned message
// code, or by a ProcessExit exception that the tests catch to read its status. The parse tests
// compare the settings and the rejected text with a table. The run tests split the output by
// route, since the usage goes to Fresh while the banner and the error message go to Shared. The
// last tests check the 8.3 rule itself and the warning that is built on it.
constexpr const char* kUsage = "Usage: Patchname.exe [path]\n";

struct ArgumentList {
  // The strings are copied first and the pointers taken from the copies, so they stay good when
  // the caller's vector is gone. A copy of this object would still point into the strings of the
  // one it was copied from.
  explicit ArgumentList(const std::vector<std::string>& args) : texts(args) {
    for (const std::string& text : texts) pointers.push_back(text.c_str());
  }
  // The result borrows the pointer array, so this object must outlive its use. The program's own
  // path is not among the arguments: an empty list gives a count of 0.
  CommandLine commandLine() const {
    return CommandLine{static_cast<int>(pointers.size()), pointers.data()};
  }
  std::vector<std::string> texts;
  std::vector<const char*> pointers;
};

// --- parseCommandLine ---

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  const char* ownPath;
  // When this is set, the test stops after checking the usage text, and the fields below are not
  // compared.
  std::optional<int> exitStatus;  // set when the parse ends the process
  MessageCode code;
  // The two paths and testOnly are compared only when code is Ok; the failing cases leave them
  // empty.
  const char* source;
  const char* destination;
  bool testOnly;
  const char* rejected;  // the text kept for %s; "" when none
  HostKind host = HostKind::Dos;
};

// A failing case names itself instead of showing its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// The cases with two faults fix the order of the checks. Arguments are taken from left to right,
// and the first one that ends the parse wins: in A B C -h the third path fails before -h is seen,
// and in -x -h the option does. Name lengths come last, after all arguments: LONGNAME9 has nine
// letters, yet a later -q or a third path is what gets reported. Help wins in the same way over an
// own path with the nine letters UPDATEXXX.
const ParseCase kParseCases[] = {
    {"NoArguments", {}, ".\\UPD.EXE", {}, msg::Ok, ".", ".", false, ""},
    {"OnePathNamesBoth", {"C:\\APP"}, ".\\UPD.EXE", {}, msg::Ok, "C:\\APP", "C:\\APP", false, ""},
    {"TwoPaths", {"C:\\OLD", "D:\\NEW"}, ".\\UPD.EXE", {}, msg::Ok, "C:\\OLD", "D:\\NEW", false, ""},
    {"TestOnly", {"-t"}, ".\\UPD.EXE", {}, msg::Ok, ".", ".", true, ""},
    {"AutoIsNoOption", {"-auto"}, ".\\UPD.EXE", {}, msg::Ok, ".", ".", false, ""},
    {"OptionsAndPathsInAnyOrder", {"-t", "OLD", "-auto", "NEW"}, ".\\UPD.EXE", {}, msg::Ok,
     "OLD", "NEW", true, ""},
    {"BackslashRootIsAPath", {"\\APP"}, ".\\UPD.EXE", {}, msg::Ok, "\\APP", "\\APP", false, ""},
    {"SlashIsAPathNotAnOption", {"/APP"}, ".\\UPD.EXE", {}, msg::Ok, "/APP", "/APP", false, ""},
    {"HelpAfterTwoPaths", {"C:\\OLD", "D:\\NEW", "-h"}, ".\\UPD.EXE", 0, msg::Ok, "", "",
     false, ""},
    {"HelpBeforeLongNamesAreTested", {"-h", "LONGNAME9"}, ".\\UPDATEXXX.EXE", 0, msg::Ok, "",
     "", false, ""},
    {"ThirdPathBeforeHelp", {"A", "B", "C", "-h"}, ".\\UPD.EXE", {}, msg::TooManyParameters,
     "", "", false, ""},
    {"ThirdPathBeforeLongNamesAreTested", {"LONGNAME9", "B", "C"}, ".\\UPD.EXE", {},
     msg::TooManyParameters, "", "", false, ""},
    {"UpperT", {"-T"}, ".\\UPD.EXE", {}, msg::IllegalOption, "", "", false, "-T"},
    {"UpperH", {"-H"}, ".\\UPD.EXE", {}, msg::IllegalOption, "", "", false, "-H"},
    {"LongHelp", {"-help"}, ".\\UPD.EXE", {}, msg::IllegalOption, "", "", false, "-help"},
    {"LoneDash", {"-"}, ".\\UPD.EXE", {}, msg::IllegalOption, "", "", false, "-"},
    {"DoubleDash", {"--t"}, ".\\UPD.EXE", {}, msg::IllegalOption, "", "", false, "--t"},
    {"IllegalOptionStopsBeforeHelp", {"-x", "-h"}, ".\\UPD.EXE", {}, msg::IllegalOption, "",
     "", false, "-x"},
    {"IllegalOptionBeforeLongNames", {"LONGNAME9", "-q"}, ".\\UPD.EXE", {},
     msg::IllegalOption, "", "", false, "-q"},
    {"LongSource", {"C:\\PROGRAMSX\\APP"}, ".\\UPD.EXE", {}, msg::LongFilenames, "", "", false,
     ""},
    {"LongDestination", {"C:\\OLD", "D:\\NEWSTUFF1"}, ".\\UPD.EXE", {}, msg::LongFilenames, "",
     "", false, ""},
    {"LongOwnPathWithoutArguments", {}, "C:\\DOWNLOADS\\UPD.EXE", {}, msg::LongFilenames, "",
     "", false, ""},
    {"ParentDirectoriesOnDos", {"..\\APP", "..\\..\\NEW"}, "..\\UPD.EXE", {}, msg::Ok,
     "..\\APP", "..\\..\\NEW", false, ""},
    {"LongNamesHostTakesLongPaths", {"\\opt\\libreoffice", "\\home\\someone\\installed"},
     "\\home\\someone\\Downloads\\UPDATE.EXE", {}, msg::Ok, "\\opt\\libreoffice",
     "\\home\\someone\\installed", false, "", HostKind::LongNames},
    {"LongNamesHostTakesALongOwnPath", {"-t"}, "..\\longdirname1\\UPDATE.EXE", {}, msg::Ok, ".",
     ".", true, "", HostKind::LongNames},
    {"LongNamesHostStillCountsPaths", {"\\opt\\libreoffice", "B", "C"}, "UPD.EXE", {},
     msg::TooManyParameters, "", "", false, "", HostKind::LongNames},
};

class CommandLineParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineParse, SetsPathsOrFails) {
  const ParseCase& c = GetParam();
  ScriptedPlatform host;
  host.setHostKind(c.host);
  ConsoleWriter console(host);
  Settings settings;
  settings.ownPath = c.ownPath;
  DosString rejected;
  const ArgumentList args(c.args);
  MessageCode code = 0;
  std::optional<int> exitStatus;
  try {
    // Paths and options come back through settings, and the text of a refused option through
    // rejected; the return value is just the message code.
    code = parseCommandLine(args.commandLine(), settings, rejected, console, host);
  } catch (const ProcessExit& exit) {
    exitStatus = exit.status;
  }

  // This must be an ASSERT: the checks below depend on which way the parse ended, and after an
  // exception code still holds its initial 0.
  ASSERT_EQ(exitStatus, c.exitStatus);
  if (exitStatus) {
    EXPECT_EQ(host.output(OutputRoute::Fresh), kUsage);
    EXPECT_EQ(host.output(OutputRoute::Shared), "");
    return;
  }
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(std::string(rejected.view()), c.rejected);
  EXPECT_EQ(host.output(), "") << "parsing prints nothing itself";
  if (c.code == msg::Ok) {
    EXPECT_EQ(std::string(settings.sourcePath.view()), c.source);
    EXPECT_EQ(std::string(settings.destinationPath.view()), c.destination);
    EXPECT_EQ(settings.testOnly, c.testOnly);
  }
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The whole run when it ends at the command line ---

struct RunCase {
  const char* name;
  std::vector<std::string> args;
  int exitStatus;
  const char* sharedAfterBanner;  // what the Shared route shows after the banner
  // Worked out from column 78: the last line of the long name message is 76 characters, and
  // "Usage:" would end at 82, so a break comes first. "Too many parameters!" ends at 20, and
  // "Usage:" still fits behind it.
  bool usageOnNewLine;  // the message left no room for "Usage:" on its line
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

const RunCase kRunCases[] = {
    {"Help", {"-h"}, 0, "", false},
    {"IllegalOption", {"-x"}, 1, "Illegal option \"-x\" used!\n", false},
    {"ThreePaths", {"A", "B", "C"}, 1, "Too many parameters!", false},
    {"LongComponent", {"ABCDEFGHI"}, 1,
     "Unfortunatly Lindra for DOS will only support old style 8.3 format filenames \n"
     "like all DOS programs, please use Lindra for Win95/NT to use long filenames.",
     true},
};

class CommandLineRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(CommandLineRun, PrintsOnItsRoutesAndExits) {
  const RunCase& c = GetParam();
  ScriptedPlatform host;
  const ArgumentList args(c.args);
  // No case expects -1, so a runApplier that returns without throwing ProcessExit fails the status
  // check.
  int status = -1;
  try {
    runApplier(host, ".\\UPDATE.EXE", args.commandLine());
  } catch (const ProcessExit& exit) {
    status = exit.status;
  }
  EXPECT_EQ(status, c.exitStatus);
  // The column runs on across routes, so the usage may have to start a line.
  EXPECT_EQ(host.output(OutputRoute::Fresh),
            std::string(c.usageOnNewLine ? "\n" : "") + kUsage);

  // The banner is one line followed by an empty one.
  const std::string shared = host.output(OutputRoute::Shared);
  const std::string bannerStart = "Patch file using Quillon technology ";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(shared.rfind(bannerStart, 0), 0u) << shared;
  const size_t bannerEnd = shared.find("\n\n");
  ASSERT_NE(bannerEnd, std::string::npos) << shared;
  // The first line break of all must be the one that opens the empty line; an earlier one would
  // mean that the banner had wrapped.
  EXPECT_EQ(shared.find('\n'), bannerEnd) << "the banner is a single line";
  // The 2 skips both line breaks, so the rest must be the message and nothing more.
  EXPECT_EQ(shared.substr(bannerEnd + 2), c.sharedAfterBanner);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRun, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The 8.3 rule ---

struct NameCase {
  const char* path;
  bool valid;
};

TEST(DosName, FollowsTheEightDotThreeRule) {
  // A component may have eight characters, then one dot and up to three more. C:LONGNAME fails
  // because 2 + 8 makes ten, and C:/GAMES/APP because it counts as a single component of twelve.
  // APP. passes with an empty extension, while "..." is neither of the two special components and
  // has too many dots.
  const NameCase cases[] = {
      {"", true},
      {"C:\\PROGRAMS\\APP", true},
      {"C:\\PROGRAMSX\\APP", false},
      {"APP.TEXT", false},
      {"APP.TXT", true},
      {"APP.", true},
      {"A.B.C", false},
      {"..\\APP", true},  // "." and ".." are whole components, not dots
      {"..", true},
      {"..\\..\\APP\\A.TXT", true},
      {"APP\\..", true},
      {"C:\\APPS\\.\\..\\GAMES", true},
      {"...", false},
      {"..APP", false},
      {"APP..", false},
      {"..\\LONGNAME9", false},
      {".\\APP", true},
      {".", true},
      {"C:LONGNAME", false},    // drive letter and colon count
      {"C:/GAMES/APP", false},  // "/" separates nothing
      {"ABCDEFGH.TXT", true},
      {"ABCDEFGHI", false},
      {"A.B\\C.D", true},          // "\" ends the extension
      {"ABC.DEF\\GHIJKLMN", true},  // and restarts the count
      {"ABC.DEF\\GHIJKLMNO", false},
      {"LONGNAME9\\A", false},     // a bad component anywhere spoils the path
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(isDosName(c.path), c.valid) << '"' << c.path << '"';
  }
}

TEST(DosName, DosHostWarnsOnlyAboutNamesThatBreakTheRule) {
  ScriptedPlatform host;
  ConsoleWriter console(host);
  warnIfNotDosName(console, host, "README.TXT");
  warnIfNotDosName(console, host, "..\\README.TXT");
  // Checked before the third call, so that the text found afterwards can come from that call
  // alone.
  EXPECT_EQ(host.output(), "");
  warnIfNotDosName(console, host, "README.MARKDOWN");
  // The break after "to" is made by word wrapping: the line stands at column 75 there, and
  // "apply." would end at 81.
  EXPECT_EQ(host.output(OutputRoute::Shared),
            "\nSorry, patch contains filenames not in DOS format, use another platform to \n"
            "apply.");
  EXPECT_EQ(host.output(OutputRoute::Fresh), "");
}

TEST(DosName, LongNamesHostTakesEveryName) {
  ScriptedPlatform host;
  host.setHostKind(HostKind::LongNames);
  ConsoleWriter console(host);
  // Each name breaks the 8.3 rule in its own way, by a long extension, by a long name with a
  // blank, or by a second dot.
  for (const char* name : {"README.MARKDOWN", "docs\\Getting Started.html", "A.B.C"}) {
    EXPECT_TRUE(hostTakesName(host, name)) << name;
    warnIfNotDosName(console, host, name);
  }
  EXPECT_EQ(host.output(), "");
}

}  // namespace
}  // namespace ql
