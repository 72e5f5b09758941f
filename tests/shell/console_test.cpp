// The console writer: placeholders, word wrapping, routes, the yes/no
// question and the wait for a key.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/scripted_platform.h"
#include "shell/console.h"

namespace ql {
namespace {

// These tests drive a ConsoleWriter against a scripted host, which supplies keys at chosen moments
// and records the printed pieces with their routes. Text passes through two stages: placeholders
// are expanded first, with line breaks kept as carriage returns, and the result is then wrapped at
// column 78 and sent to a route. The writer keeps its column between calls, so table tests that
// depend on it build a new host and writer for each case. The question and the key wait are
// checked by their answer, their echo, the pauses taken and the keys left over.
class ConsoleTest : public ::testing::Test {
 protected:
  // The writer gets the addresses of the three strings, not their text, so a test can assign them
  // later and the next expansion shows the new value.
  ConsoleTest() { console.setPlaceholderSources({&ownPath, &fileName, &sourceDir}); }

  ScriptedPlatform host;
  // Must stay below host: members are built in the order of their declaration, and the writer is
  // given the host when it is built.
  ConsoleWriter console{host};
  DosString ownPath;
  DosString fileName;
  DosString sourceDir;
};

// --- Placeholders ---

struct DirectoryCase {
  const char* value;
  const char* shown;
};

TEST_F(ConsoleTest, SourceDirectoryReadsAsWordsOrWithoutDotBackslash) {
  // Only a leading dot and backslash is dropped, and the bare dot forms become words. "..\SUB"
  // begins with two dots and so stays whole, and an empty value stays empty instead of reading as
  // the current directory.
  const DirectoryCase cases[] = {
      {".", "current directory"},
      {".\\", "current directory"},
      {".\\SUB", "SUB"},
      {"..\\SUB", "..\\SUB"},
      {"..", ".."},
      {"C:\\", "C:\\"},
      {"", ""},
  };
  for (const DirectoryCase& c : cases) {
    sourceDir = c.value;
    // The expanded text holds %n as a carriage return; it becomes a line feed only when it is
    // printed.
    EXPECT_EQ(std::string(console.expandMessage(msg::PatchApplicable).view()),
              std::string("\rOk. Patch file applicable to \"") + c.shown + "\".\r")
        << '"' << c.value << '"';
  }
}

TEST_F(ConsoleTest, EveryPlaceholderFollowsTheCurrentDirectoryRule) {
  ownPath = ".\\UPDATE.EXE";
  fileName = ".";
  EXPECT_EQ(std::string(console.expandMessage(msg::CannotOpenPatch).view()),
            "Error, cannot open patch file \"UPDATE.EXE\"!\r");
  EXPECT_EQ(std::string(console.expandMessage(msg::PreparingUpdate).view()),
            "Preparing update of file \"current directory\": ");
}

TEST_F(ConsoleTest, PercentWithoutAPlaceholderStandsForItself) {
  struct Case {
    const char* text;
    const char* expanded;
  };
  sourceDir = "DIR";
  // A percent sign that starts no placeholder uses up just itself, and reading goes on at the very
  // next character. In "%%s" the first sign is kept and the second still forms %s, which gives
  // "%DIR".
  const Case cases[] = {
      {"100%", "100%"},        // at the end
      {"%x%s", "%xDIR"},       // the next character is read as usual
      {"%%s", "%DIR"},         // even when it is a "%" starting a placeholder
      {"%S %N", "%S %N"},      // placeholders are lower case
      {"a%nb", "a\rb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(console.expandText(c.text).view()), c.expanded) << c.text;
  }
}

TEST_F(ConsoleTest, ReplacementsAreNotExpandedAgain) {
  sourceDir = "%n%p";
  ownPath = "OWN";
  // Expansion is a single pass. A second one would turn the inserted %n and %p into a line break
  // and OWN.
  EXPECT_EQ(std::string(console.expandText("<%s>").view()), "<%n%p>");
}

// A string holds 255 characters on DOS and the host's longest path
// elsewhere: any path the host takes is shown whole.
TEST_F(ConsoleTest, ExpansionIsCutAtTheStringsCapacity) {
  const size_t capacity = DosString::kCapacity;
  // Long enough to overflow once the prefix is added. With a capacity of 255 the value has 250
  // letters and the prefix 31 characters, so 224 letters fit, and the closing quote and the last
  // line break are lost.
  sourceDir = DosString(std::string(capacity - 5, 'D'));
  const DosString expanded = console.expandMessage(msg::PatchApplicable);
  const std::string prefix = "\rOk. Patch file applicable to \"";
  EXPECT_EQ(std::string(expanded.view()),
            prefix + std::string(capacity - prefix.size(), 'D'));

  console.printMessage(msg::PatchApplicable);
  std::string printed = host.output();
  // Wrapping adds line feeds of its own, and the leading carriage return is printed as one too.
  // Without them the count is the capacity less that one character, for example 254 of 255.
  std::erase(printed, '\n');
  EXPECT_EQ(printed.size(), capacity - 1) << "all but the line break of %n";
}

// POSIX users read "/" as the separator: every path and name that %m, %s
// and %p show uses it there, after the ".\" rule; DOS and Windows show "\".
TEST_F(ConsoleTest, PlaceholdersShowTheHostsSeparator) {
  struct Case {
    HostKind host;
    const char* value;
    const char* shown;
  };
  const Case cases[] = {
      {HostKind::PosixNames, "SUB\\NEW.DAT", "SUB/NEW.DAT"},
      {HostKind::PosixNames, ".\\SUB\\APP", "SUB/APP"},
      {HostKind::PosixNames, "\\home\\u\\UPDATE.EXE", "/home/u/UPDATE.EXE"},
      {HostKind::PosixNames, ".\\", "current directory"},
      {HostKind::LongNames, "C:\\Program Files\\APP", "C:\\Program Files\\APP"},
      {HostKind::Dos, "SUB\\NEW.DAT", "SUB\\NEW.DAT"},
      {HostKind::Dos, ".\\SUB\\APP", "SUB\\APP"},
  };
  for (const Case& c : cases) {
    // The kind changes after the writer was built, so this also shows that the separator is looked
    // up at expansion and not kept from the start.
    host.setHostKind(c.host);
    fileName = c.value;
    sourceDir = c.value;
    ownPath = c.value;
    const std::string expected = std::string("[") + c.shown + "|" + c.shown + "|" + c.shown + "]";
    EXPECT_EQ(std::string(console.expandText("[%m|%s|%p]").view()), expected) << c.value;
  }
  // The message texts themselves are left as they are.
  host.setHostKind(HostKind::PosixNames);
  fileName = "A\\B";
  EXPECT_EQ(std::string(console.expandMessage(msg::PreparingUpdate).view()),
            "Preparing update of file \"A/B\": ");
}

// --- Word wrapping ---

struct WrapCase {
  const char* name;
  // The split matters, because a word is measured within one call and does not join up with the
  // next.
  std::vector<std::string> calls;  // one writeText each, on the Shared route
  std::string expected;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

std::vector<std::string> oneCharacterCalls(char c, size_t n) {
  return std::vector<std::string>(n, std::string(1, c));
}

TEST_F(ConsoleTest, WrapsAtWordsSoThatNoWordPassesColumn78) {
  // A word moves to a new line when its last character would pass column 78: 70 + 1 + 7 is 78 and
  // stays, 70 + 1 + 8 is 79 and moves. The blank before it remains on the old line. A word of 80
  // fits nowhere, so it gets its break and then runs on unbroken. Sent one letter at a time, the
  // same 80 letters are 80 words, and the break falls after the 78th. In the last case the tab and
  // the line feed make a word of two that would end at 80.
  const WrapCase cases[] = {
      {"WordEndingAtColumn78Stays",
       {repeat('a', 70) + " " + repeat('b', 7)},
       repeat('a', 70) + " " + repeat('b', 7)},
      {"WordPassing78StartsANewLine",
       {repeat('a', 70) + " " + repeat('b', 8) + " c"},
       repeat('a', 70) + " \n" + repeat('b', 8) + " c"},
      {"BlanksRunPast78",
       {repeat('a', 78) + "    b"},
       repeat('a', 78) + "    \nb"},
      {"LongWordAtColumn0GetsAnEmptyLineFirst",
       {repeat('x', 80)},
       "\n" + repeat('x', 80)},
      {"WordKeepsAtTheStringsCapacity",
       {repeat('z', DosString::kCapacity + 45)},
       "\n" + repeat('z', DosString::kCapacity)},
      {"OneCharacterPerCallBreaksAfter78",
       oneCharacterCalls('x', 80),
       repeat('x', 78) + "\nxx"},
      {"ColumnCarriesAcrossCalls",
       {repeat('a', 60), repeat('b', 18), "c"},
       repeat('a', 60) + repeat('b', 18) + "\nc"},
      {"CarriageReturnStartsAtColumn0",
       {repeat('a', 50) + "\r" + repeat('b', 78)},
       repeat('a', 50) + "\n" + repeat('b', 78)},
      {"ControlCharactersBelongToTheWord",
       {repeat('a', 77) + " \t\n"},
       repeat('a', 77) + " \n\t\n"},
  };
  for (const WrapCase& c : cases) {
    // A new host and writer start each case at column 0; the fixture's own would carry the column
    // over from the case before.
    ScriptedPlatform fresh;
    ConsoleWriter writer(fresh);
    for (const std::string& text : c.calls) writer.writeText(text, OutputRoute::Shared);
    EXPECT_EQ(fresh.output(), c.expected) << c.name;
  }
}

TEST_F(ConsoleTest, LongMessageWrapsIntoLinesOfAtMost78) {
  console.printMessage(msg::BackupAccessDenied);
  const std::string text = host.output();
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_LE(line.size(), 78u) << line;
  }
  // The text has 214 characters, which cannot fit on two lines of 78.
  EXPECT_GE(count, 3);
  std::string joined = text;
  // A wrap adds a line feed and keeps the blank before it, so removing the line feeds gives back
  // the exact text.
  std::erase(joined, '\n');
  EXPECT_EQ(joined,
            "Error, access denied when attempting to replace a backup file. Probably you are "
            "trying to overwrite a file currently in use. Please close all programs or reboot "
            "to ensure it's not in use. Then applythe patch again!");
}

TEST_F(ConsoleTest, WriteLineEndsTheLine) {
  console.writeLine("one", OutputRoute::Shared);
  console.writeText(repeat('b', 78), OutputRoute::Shared);
  // The 78 letters fit without a break only because writeLine set the column back to 0.
  EXPECT_EQ(host.output(), "one\n" + repeat('b', 78));
  // A full line is not broken at once: the column rests at 78 until another word needs room.
  EXPECT_EQ(console.outputColumn(), 78);
}

// --- Routes ---

TEST_F(ConsoleTest, EachOperationWritesEveryPieceOnItsRoute) {
  struct Case {
    const char* name;
    void (*write)(ConsoleWriter&);
    OutputRoute route;
  };
  // Every text here is printed with at least one line break, by wrapping or at the end of the
  // line, so the loop below also sees the route of the pieces that carry breaks.
  const Case cases[] = {
      {"printMessage", [](ConsoleWriter& c) { c.printMessage(msg::BackupAccessDenied); },
       OutputRoute::Fresh},
      {"reportMessage", [](ConsoleWriter& c) { c.reportMessage(msg::BackupAccessDenied); },
       OutputRoute::Shared},
      {"writeLine Fresh", [](ConsoleWriter& c) { c.writeLine("a b", OutputRoute::Fresh); },
       OutputRoute::Fresh},
      {"writeText Shared",
       [](ConsoleWriter& c) { c.writeText(repeat('x', 100), OutputRoute::Shared); },
       OutputRoute::Shared},
  };
  for (const Case& c : cases) {
    ScriptedPlatform fresh;
    ConsoleWriter writer(fresh);
    c.write(writer);
    // Without any pieces the loop over them would pass and prove nothing.
    ASSERT_FALSE(fresh.pieces().empty()) << c.name;
    EXPECT_NE(fresh.output().find('\n'), std::string::npos) << c.name;
    for (const ScriptedPlatform::Piece& piece : fresh.pieces()) {
      EXPECT_EQ(piece.route, c.route) << c.name << ": " << piece.text;
    }
  }
}

// --- askYesNo ---

TEST_F(ConsoleTest, OnlyLowerCaseYSaysYes) {
  struct Case {
    uint8_t key;
    bool yes;
    const char* echo;
  };
  const Case cases[] = {
      {'y', true, "y\n"},
      {'Y', false, "Y\n"},
      {'n', false, "n\n"},
      {'\r', false, "\n\n"},  // Enter: a line break, then the end of the line
  };
  for (const Case& c : cases) {
    ScriptedPlatform fresh;
    ConsoleWriter writer(fresh);
    fresh.pressKey(c.key);
    EXPECT_EQ(writer.askYesNo(msg::ApplyQuestion), c.yes) << c.key;
    EXPECT_EQ(fresh.output(OutputRoute::Shared),
              std::string("\nDo you want to apply this patch file? (y/n) ") + c.echo)
        << c.key;
    EXPECT_EQ(fresh.output(OutputRoute::Fresh), "");
    // The answer ends the line whatever the key was, so the next text starts at the left edge.
    EXPECT_EQ(writer.outputColumn(), 0);
  }
}

TEST_F(ConsoleTest, KeyTypedEarlierAnswersTheQuestion) {
  host.pressKey('y');
  // This key becomes available after three pauses. The question takes the first key and leaves
  // this one, and unlike waitForKey it does not throw away what was typed before it.
  host.pressKey('n', 3);
  EXPECT_TRUE(console.askYesNo(msg::ApplyQuestion));
  EXPECT_EQ(host.keysLeft(), 1);
}

TEST_F(ConsoleTest, QuestionWithoutKeyboardIsRefused) {
  // The fixture's host has no keys queued here, while the one below has also reached the end of
  // its input. Both must count as a no.
  EXPECT_FALSE(console.askYesNo(msg::ApplyQuestion));
  ScriptedPlatform ended;
  ended.endInputAfterKeys();
  ConsoleWriter writer(ended);
  EXPECT_FALSE(writer.askYesNo(msg::ApplyQuestion)) << "at the end of input";
  // The echo is the same as for Enter: a line break, then the end of the line.
  EXPECT_EQ(ended.output(), "\nDo you want to apply this patch file? (y/n) \n\n");
}

// A DOS host holds Shared text back while output is redirected; a prompt
// still held when the program waits would leave the user at a blank screen.
TEST_F(ConsoleTest, PromptsAreFlushedBeforeTheKeyboardIsRead) {
  const struct {
    const char* name;
    void (*ask)(ConsoleWriter&);
  } cases[] = {
      {"question", [](ConsoleWriter& c) { c.askYesNo(msg::ApplyQuestion); }},
      {"key wait",
       [](ConsoleWriter& c) {
         c.reportMessage(msg::PressAnyKey);
         c.waitForKey();
       }},
  };
  for (const auto& c : cases) {
    ScriptedPlatform fresh;
    ConsoleWriter writer(fresh);
    // Two keys serve both cases. The question is answered by the first, while the key wait
    // discards it as typed too early and ends with the second after two pauses.
    fresh.pressKey('a');
    fresh.pressKey('y', 2);
    c.ask(writer);
    EXPECT_EQ(fresh.keyboardReadsBehindOutput(), 0) << c.name;
  }
}

// --- waitForKey ---

TEST_F(ConsoleTest, WaitDiscardsKeysTypedBeforeAndStopsAtTheNextOne) {
  host.pressKey('a');
  host.pressKey('b');
  host.pressKey('c', 7);
  host.pressKey('d', 50);
  console.waitForKey();
  // The first two keys are there before the wait and are dropped; the third arrives after seven
  // pauses and ends it, long before the one due at 50.
  EXPECT_EQ(host.pauses(), 7);
  EXPECT_EQ(host.keysLeft(), 1) << "the key after the one that ended the wait stays";
  EXPECT_EQ(host.output(OutputRoute::Shared), "ok.\n");
}

TEST_F(ConsoleTest, WaitWithoutKeyEndsAfter200Pauses) {
  struct Case {
    int keyAfterPauses;  // -1: no key
    int pauses;
    int keysLeft;
  };
  // The keyboard is not read again after the last pause: a key that comes after 199 pauses still
  // ends the wait, but one that comes after 200 is too late and stays in the queue.
  const Case cases[] = {{-1, 200, 0}, {199, 199, 0}, {200, 200, 1}};
  for (const Case& c : cases) {
    ScriptedPlatform fresh;
    ConsoleWriter writer(fresh);
    if (c.keyAfterPauses >= 0) fresh.pressKey('k', c.keyAfterPauses);
    writer.waitForKey();
    EXPECT_EQ(fresh.pauses(), c.pauses) << c.keyAfterPauses;
    EXPECT_EQ(fresh.keysLeft(), c.keysLeft) << c.keyAfterPauses;
    EXPECT_EQ(fresh.output(), "ok.\n");
  }
}

// No key can come after the end of input: the wait ends without a single
// pause, at once or after the keys that were still to come.
TEST_F(ConsoleTest, WaitAtTheEndOfInputEndsWithoutPausing) {
  struct Case {
    const char* name;
    std::vector<int> keysAfterPauses;
    int pauses;
  };
  const Case cases[] = {
      {"no keys", {}, 0},
      {"keys typed before the wait", {0, 0}, 0},
      {"a key during the wait", {5}, 5},
  };
  for (const Case& c : cases) {
    ScriptedPlatform fresh;
    ConsoleWriter writer(fresh);
    for (int after : c.keysAfterPauses) fresh.pressKey('k', after);
    // The end of input comes behind the queued keys, so a key due after five pauses is still
    // waited for and read.
    fresh.endInputAfterKeys();
    writer.reportMessage(msg::PressAnyKey);
    writer.waitForKey();
    EXPECT_EQ(fresh.pauses(), c.pauses) << c.name;
    EXPECT_EQ(fresh.keysLeft(), 0) << c.name;
    EXPECT_EQ(fresh.output(), "Press any key to continue ... ok.\n") << c.name;
  }
}

TEST_F(ConsoleTest, OkFollowsThePromptOnItsLine) {
  console.reportMessage(msg::PressAnyKey);
  console.waitForKey();
  // Prompt and answer must share a route as well as a line; on separate routes a redirected output
  // could part them.
  EXPECT_EQ(host.output(OutputRoute::Shared), "Press any key to continue ... ok.\n");
  EXPECT_EQ(host.output(OutputRoute::Fresh), "");
}

}  // namespace
}  // namespace ql
