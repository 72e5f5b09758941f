// Real patch files through the patch opening stage: finding the payload,
// inflating it, the introduction and its question. Runs that need the key
// wait use the scripted host in-process, so they don't wait 11 seconds; the
// rest run the real binary as a process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "format/bytes.h"
#include "format/payload_writer.h"
#include "support/record_builders.h"
#include "support/scripted_platform.h"
#include "app/entry.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"
#include "support/terminal_run.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using builder::ContainerModel;
using builder::PayloadOptions;
using testsupport::Bytes;

using builder::bytesOf;

std::string dosPath(const fs::path& path) { return testsupport::backslashed(path.string()); }

// A host that records the names of the files it creates.
class RecordingPlatform : public ScriptedPlatform {
 public:
  // The name is stored before the base class tries to create the file, so a name whose creation
  // fails is recorded too. When a test finds ql2 in created[0], no creation was even attempted at
  // ql0 or ql1.
  int createExclusive(const char* path) override {
    created.push_back(path);
    return ScriptedPlatform::createExclusive(path);
  }
  // Names in the order of the attempts, exactly as the program spelled them.
  std::vector<std::string> created;
};

// Fixture for one patch file in a scratch directory of its own. A test builds a container with
// model(), writes it with patch(), then runs it through runInProcess() when it must see the clock
// and the keyboard, or through runBinary() when only the status and the output matter. Both point
// TMP at dir/TMP, so expectTmpEmpty() can check either kind of run.
class IntroE2E : public ::testing::Test {
 protected:
  // dir is a member and so is already built when this body runs, although it is declared last. TMP
  // must be there before the first run; APP is left to the tests that need it.
  IntroE2E() { fs::create_directories(dir / "TMP"); }

  // A container with the given texts and one root without records, so that
  // a run that gets past the introduction ends in success.
  static ContainerModel model(const std::string& text, const std::string& comment) {
    ContainerModel result;
    result.text = bytesOf(text);
    result.comment = bytesOf(comment);
    // Without a root the run would end as a corrupt patch, as EmptyPayloadGivesAnEmptyContainer
    // shows. Tests that need files to be written fill roots[0].records themselves.
    result.roots.push_back({});
    return result;
  }

  // The name is the same on each call, because runBinary() starts ./UPDATE.EXE. A loop over
  // damaged payloads calls this again for each case, before the run.
  fs::path patch(const ContainerModel& container, const PayloadOptions& options = {}) {
    return testsupport::buildPatchFile(dir.path(), "UPDATE.EXE", container, options);
  }

  // The whole program in-process on the scripted host; returns the status.
  int runInProcess(ScriptedPlatform& host, const fs::path& ownFile,
                   std::vector<std::string> args = {}) {
    // TMP is passed with its forward slashes, unlike the two paths that go through dosPath(). This
    // is why the tests on temporary names expect a mixed path with only the last separator a
    // backslash.
    host.setEnvironment("TMP", dir / "TMP");
    // The argument order is "-t", then the caller's arguments, then the target directory.
    args.insert(args.begin(), "-t");
    args.push_back(dosPath(dir / "APP"));
    std::vector<const char*> argv;
    // argv points into the strings of args, so args must be complete by now. Adding an argument
    // after this loop could move the strings and leave the pointers dangling.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    const std::string own = dosPath(ownFile);
    // On the scripted host the end of the program arrives as a ProcessExit exception that carries
    // the status, so the test process itself lives on.
    try {
      runApplier(host, own.c_str(), CommandLine{static_cast<int>(argv.size()), argv.data()});
    } catch (const ProcessExit& exit) {
      return exit.status;
    }
    // Reached only if runApplier returns without an exit. No test expects -1, so such a return
    // can't pass for success.
    return -1;
  }

  // keys is the whole standard input of the process: once they are read, the input is at its end.
  // With an empty string it is at its end from the start. The working directory is the scratch
  // directory, which makes the relative names UPDATE.EXE and APP work.
  testsupport::RunResult runBinary(const std::string& keys, const std::vector<std::string>& args = {"APP"}) {
    testsupport::RunRequest request;
    request.program = "./UPDATE.EXE";
    request.args = args;
    request.cwd = dir.path();
    request.envAdditions = {{"TMP", (dir / "TMP").string()}};
    request.stdinBytes = keys;
    return testsupport::runProcess(request);
  }

  // Call this after the run has ended. is_empty throws if TMP itself is gone, so a run that
  // removed the directory would fail the test as well.
  void expectTmpEmpty() { EXPECT_TRUE(fs::is_empty(dir / "TMP")) << "ql files left in TMP"; }

  testsupport::ScratchDir dir;
};

TEST_F(IntroE2E, NoticeLinesAndTheKeyWaitWithTheScriptedKeyboard) {
  QL_SKIP_UNDER_WINE("runs in-process on the scripted host, not the Windows build");
  QL_SKIP_UNDER_DOS("runs in-process on the scripted host, not the DOS build");
  // The notice is put together piece by piece because a string built from one literal would stop
  // at its first NUL. Each NUL ends a line, so the two in a row give the empty line in the
  // expected text.
  std::string notice("Line one");
  notice += '\0';
  notice += '\0';
  notice += "Caf\x82 #%\x82";  // translated before the pair, stored as is after it
  notice += '\0';
  // An empty comment means that no question is asked: the run reaches status 0 with 'q' as its
  // only key.
  const fs::path file = patch(model(notice, ""));
  ScriptedPlatform host;
  // The key turns up only after three pauses of the clock, which is the count checked below. A key
  // present from the start would be thrown away, as the next test shows.
  host.pressKey('q', 3);
  EXPECT_EQ(runInProcess(host, file), 0);
  const std::string expected =
      "Please wait while uncompressing and checking the patch file ...\n"
      "\n"
      "Line one\n"
      "\n"
      "Caf\xE9 #%\x82\n"
      "Press any key to continue ... ok.\n"
      "\n";
  EXPECT_NE(host.output().find(expected), std::string::npos) << host.output();
  EXPECT_EQ(host.pauses(), 3);
  // The key that ended the wait must also have been taken from the keyboard, or it would be left
  // over for a later question.
  EXPECT_EQ(host.keysLeft(), 0);
  expectTmpEmpty();
}

TEST_F(IntroE2E, KeysTypedBeforeTheWaitAreDiscardedAndTheWaitEndsByItself) {
  QL_SKIP_UNDER_WINE("runs in-process on the scripted host, not the Windows build");
  QL_SKIP_UNDER_DOS("runs in-process on the scripted host, not the DOS build");
  const fs::path file = patch(model("Notice", ""));
  ScriptedPlatform host;
  host.pressKey('a');
  host.pressKey('b');
  EXPECT_EQ(runInProcess(host, file), 0);
  // The full length of the wait. Both early keys are gone by then and the keyboard stays open, so
  // nothing else can end it; compare the test with endInputAfterKeys(), where the count is 0.
  EXPECT_EQ(host.pauses(), 200);
  EXPECT_NE(host.output().find("Press any key to continue ... ok.\n"), std::string::npos);
}

TEST_F(IntroE2E, TheQuestionIsAnsweredOnlyByALowerCaseY) {
  struct Case {
    std::string key;
    int exitStatus;
  };
  const Case cases[] = {{"y", 0}, {"n", 26}, {"Y", 26}, {"\r", 26}, {"", 26}};
  patch(model("Notice", "Read me\r"));
  for (const Case& c : cases) {
    // A DOS keyboard never ends: there the question waits for a key.
    if (testsupport::applierUnderDos() && c.key.empty()) continue;
    SCOPED_TRACE(c.key);
    const testsupport::RunResult result = runBinary(c.key, {"-t", "APP"});
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.output;
    EXPECT_NE(result.output.find("Comment for you from the creating people this patch file:\n"
                                 "Read me\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Do you want to apply this patch file? (y/n) "), std::string::npos);
    const bool denied = result.output.find("You denied to apply the patch file.") != std::string::npos;
    EXPECT_EQ(denied, c.exitStatus == 26);
    expectTmpEmpty();
  }
}

TEST_F(IntroE2E, NoConfirmationShowsTheCommentWithoutAsking) {
  PayloadOptions options;
  options.noConfirmation = true;
  patch(model("Notice", "Just so you know"), options);
  // The input is empty, and a question met with the end of input gives 26, as in the test above.
  // Status 0 thus confirms that nothing was asked.
  const testsupport::RunResult result = runBinary("", {"-t", "APP"});
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("Just so you know"), std::string::npos);
  EXPECT_EQ(result.output.find("(y/n)"), std::string::npos);
}

TEST_F(IntroE2E, IntroLettersShowAsUtf8OnAUtf8ConsoleAndAsLatin1Otherwise) {
  QL_SKIP_UNDER_DOS("DOS shows the intro letters in code page 437 (tests/dos has that case)");
  PayloadOptions options;
  options.noConfirmation = true;
  patch(model("Caf\x82", "Gr\x81\xE1" "e"), options);  // code page 437: é, ü, ß
  struct Case {
    const char* locale;
    std::string notice;
    std::string comment;
  };
  const Case cases[] = {{"C.UTF-8", "Caf\xC3\xA9", "Gr\xC3\xBC\xC3\x9F" "e"},
                        {"C", "Caf\xE9", "Gr\xFC\xDF" "e"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    testsupport::RunRequest request;
    request.program = "./UPDATE.EXE";
    request.args = {"-t", "APP"};
    request.cwd = dir.path();
    request.envAdditions = {{"TMP", (dir / "TMP").string()}, {"LC_ALL", c.locale}};
    const testsupport::RunResult result = testsupport::runProcess(request);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    // The Windows build writes UTF-8 whatever the locale: a console takes
    // UTF-16 made from it, and a file holds the same text as on Linux.
    const Case& expected = testsupport::applierUnderWine() ? cases[0] : c;
    EXPECT_NE(result.output.find(expected.notice), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(expected.comment), std::string::npos) << result.output;
    // Host text is never re-encoded.
    EXPECT_NE(result.output.find("Patch file using Quillon technology"), std::string::npos);
  }
}

TEST_F(IntroE2E, TheRealKeyWaitEndsWithAKeyTypedOnATerminal) {
  QL_SKIP_UNDER_DOS("a pseudo-terminal's keys never reach DOSBox's BIOS keyboard (tests/dos types "
                    "a key during the wait with KEYS.EXE)");
  patch(model("Notice", ""));
  bool keySent = false;
  const testsupport::TerminalRun run = testsupport::runOnTerminal(
      dir.path(), {"-t", "APP"}, [&](const std::string& seen, pid_t, int terminal) {
        const bool prompted =
            testsupport::applierUnderWine()
                ? testsupport::printedCharacters(seen).find("Pressanykeytocontinue...") != std::string::npos
                : seen.find("Press any key to continue ... ") != std::string::npos;
        if (keySent || !prompted) return;
        // Keys typed before the wait begins are discarded, as they should be;
        // a user reads the prompt first.
        usleep(300 * 1000);
        ASSERT_EQ(write(terminal, "k", 1), 1);
        keySent = true;
      });
  const std::string& seen = run.seen;
  EXPECT_TRUE(keySent) << seen;
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << seen;
  if (testsupport::applierUnderWine()) {
    // Drawn on a Windows console: compare the printed characters.
    const std::string printed = testsupport::printedCharacters(seen);
    EXPECT_NE(printed.find("Pressanykeytocontinue...ok."), std::string::npos) << printed;
    EXPECT_EQ(printed.find("closethiswindow"), std::string::npos) << "a terminal is no window";
  } else {
    EXPECT_NE(seen.find("Press any key to continue ... ok."), std::string::npos) << seen;
  }
}

// With standard input at its end no key can come: the wait ends without a
// single pause of the clock, as after a key.
TEST_F(IntroE2E, KeyWaitAtTheEndOfInputEndsWithoutPausing) {
  QL_SKIP_UNDER_DOS("a DOS keyboard never ends, so the key wait runs its full length");
  const fs::path file = patch(model("Notice", ""));
  ScriptedPlatform host;
  host.pressKey('a');  // typed ahead, then the input ends
  host.endInputAfterKeys();
  // The same patch file runs twice: here, where the pauses can be counted, and below as a real
  // process, where only the status and the text can be checked.
  EXPECT_EQ(runInProcess(host, file), 0);
  EXPECT_EQ(host.pauses(), 0);
  EXPECT_NE(host.output().find("Press any key to continue ... ok.\n"), std::string::npos)
      << host.output();

  const testsupport::RunResult result = runBinary("", {"-t", "APP"});  // input: an empty file
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("Press any key to continue ... ok.\n"), std::string::npos)
      << result.output;
}

// `UPDATE.EXE | tee log`: the log reads as the screen would, and the
// question is out before the program waits for the answer. The order the
// program writes in is what the scripted host records in-process.
TEST_F(IntroE2E, PipedOutputIsInTerminalOrderWithTheQuestionBeforeTheWait) {
  QL_SKIP_UNDER_DOS("on DOS the Shared route holds back up to 128 bytes while output is "
                    "redirected");
  ContainerModel container = model("A notice from the creator", "Please read this comment.\r");
  container.roots[0].records = {
      builder::makeNewFileRecord("README.TXT", bytesOf("read me"), 0x58A36000),
      builder::makeNewFileRecord("DOCS\\User guide for beginners.html", bytesOf("<html>"),
                                 0x58A36000)};
  const fs::path file = patch(container);

  fs::create_directories(dir / "EXPECTED");
  ScriptedPlatform host;
  // Names and paths show as the program of the host shows them.
  host.setHostKind(testsupport::applierUnderWine() ? HostKind::LongNames : HostKind::PosixNames);
  host.setEnvironment("TMP", dir / "TMP");
  host.pressKey('y');
  const std::string target = dosPath(dir / "EXPECTED");
  const char* args[] = {target.c_str()};
  const std::string own = dosPath(file);
  try {
    runApplier(host, own.c_str(), CommandLine{1, args});
  } catch (const ProcessExit& exit) {
    ASSERT_EQ(exit.status, 0) << host.output();
  }

  fs::create_directories(dir / "APP");
  bool answered = false;
  const testsupport::PipeRun run =
      testsupport::runOnPipes(dir.path(), {"APP"}, [&](const std::string& seen, int keyboard) {
        if (answered || seen.find("(y/n) ") == std::string::npos) return;
        ASSERT_EQ(write(keyboard, "y", 1), 1);
        answered = true;
      });
  EXPECT_FALSE(run.keyboardTimedOut) << "the program waited behind an unseen question:\n"
                                     << run.seen;
  EXPECT_TRUE(answered) << run.seen;
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.seen;
  EXPECT_EQ(run.seen, host.output());
  const size_t question = run.seen.find("Do you want to apply this patch file? (y/n) y\n");
  const size_t success = run.seen.find("Ok, patch file applied with SUCCESS!");
  ASSERT_NE(question, std::string::npos) << run.seen;
  ASSERT_NE(success, std::string::npos) << run.seen;
  EXPECT_LT(question, success);
  EXPECT_EQ(testsupport::readFile(dir / "APP/DOCS/User guide for beginners.html"), bytesOf("<html>"));
}

TEST_F(IntroE2E, DamagedPayloadsEndWithTheirCodes) {
  const ContainerModel container = model("Notice", "Comment");
  struct Case {
    const char* name;
    PayloadOptions options;
    int exitStatus;
  };
  PayloadOptions tooLong;
  tooLong.payloadLength = 1u << 30;
  PayloadOptions tooShort;
  // One byte less than the smallest payload: with no data at all it takes 86 bytes, as the next
  // test checks.
  tooShort.payloadLength = 85;
  PayloadOptions cut;
  cut.truncateDataTo = 5;
  PayloadOptions garbage;
  // The builder stores the data uncompressed, and the flag for compressed data is then set by
  // hand, so the header contradicts the content.
  garbage.compressed = false;
  garbage.otherFlagBits = kFlagCompressed;  // says deflate, holds plain bytes
  PayloadOptions bigText;
  bigText.compressed = false;
  bigText.textLength = 1003;
  const Case cases[] = {
      {"payloadLength larger than the file", tooLong, 13},
      {"payloadLength without room for header and trailer", tooShort, 13},
      {"deflate data cut short", cut, 11},
      {"data that is no deflate stream", garbage, 1},
      {"text longer than the intro buffer", bigText, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    patch(container, c.options);
    const testsupport::RunResult result = runBinary("y");
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.output;
    // The two truth values must differ: the "Please wait" line is missing for status 13 and
    // present for the others. A wrong payload length is thus refused before the inflating is
    // announced.
    EXPECT_NE(result.output.find("Please wait") != std::string::npos, c.exitStatus == 13);
    expectTmpEmpty();
  }
}

TEST_F(IntroE2E, EmptyPayloadGivesAnEmptyContainer) {
  QL_SKIP_UNDER_WINE("runs in-process on the scripted host, not the Windows build");
  QL_SKIP_UNDER_DOS("runs in-process on the scripted host, not the DOS build");
  PayloadOptions stored;
  stored.compressed = false;
  // Built directly, because model() puts in a root and so can't give a container of zero bytes.
  const Bytes payload = builder::buildPayload(Bytes{}, 0, 0, stored);
  ASSERT_EQ(payload.size(), 86u);
  const fs::path file = testsupport::writePatchFile(dir.path(), "UPDATE.EXE", payload);
  ScriptedPlatform host;
  host.pressKey(' ', 1);
  // The introduction shows no text; the missing root list is a corrupt patch.
  EXPECT_EQ(runInProcess(host, file), 1);
  // Both texts are expected: the key wait runs to its end even without a notice, and the error
  // comes from the container itself.
  EXPECT_NE(host.output().find("Press any key to continue ... ok."), std::string::npos);
  EXPECT_NE(host.output().find("Error, patch is corrupted!"), std::string::npos);
  expectTmpEmpty();
}

TEST_F(IntroE2E, FileTooShortForATrailerIsNoPatch) {
  QL_SKIP_UNDER_WINE("runs in-process on the scripted host, not the Windows build");
  QL_SKIP_UNDER_DOS("runs in-process on the scripted host, not the DOS build");
  // Three bytes that begin like a DOS program but leave no room for a trailer. The status is 13,
  // the same as for a payload length that can't be right.
  testsupport::writeFile(dir / "UPDATE.EXE", std::string("MZ\x90"));
  ScriptedPlatform host;
  EXPECT_EQ(runInProcess(host, dir / "UPDATE.EXE"), 13);
  EXPECT_NE(host.output().find("unreadable or not a patch file."), std::string::npos);
}

TEST_F(IntroE2E, ExistingTemporaryNamesAreSkippedAndLeftUntouched) {
  QL_SKIP_UNDER_WINE("runs in-process on the scripted host, not the Windows build");
  QL_SKIP_UNDER_DOS("runs in-process on the scripted host, not the DOS build");
  testsupport::writeFile(dir / "TMP/ql0", std::string("zero"));
  testsupport::writeFile(dir / "TMP/ql1", std::string("one"));
  PayloadOptions options;
  options.noConfirmation = true;
  const fs::path file = patch(model("Notice", "Comment"), options);
  RecordingPlatform host;
  EXPECT_EQ(runInProcess(host, file), 0);
  ASSERT_FALSE(host.created.empty());
  EXPECT_EQ(host.created[0], (dir / "TMP").string() + "\\ql2");
  EXPECT_EQ(testsupport::readFile(dir / "TMP/ql0"), bytesOf("zero"));
  EXPECT_EQ(testsupport::readFile(dir / "TMP/ql1"), bytesOf("one"));
  // Just the two files from before the run are left, so the run removed ql2 and any other
  // temporary file it made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "TMP"), fs::directory_iterator()), 2);
}

// In a shared TMP any other user can put anything at ql0. Whatever it is,
// the run moves on to ql1, never touches it and never follows it.
TEST_F(IntroE2E, AnythingAtATemporaryNameMovesTheSearchOn) {
  // Opening a FIFO to read normally blocks until there is a writer, so a run that tried to open
  // ql0 could hang here.
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); };
  const auto directory = [](const fs::path& at) { fs::create_directory(at); };
  // An existence check that follows links would call this name free.
  const auto dangling = [](const fs::path& at) { fs::create_symlink("/nonexistent/target", at); };
  const auto unreadable = [](const fs::path& at) {
    testsupport::writeFile(at, std::string("private"));
    // Root can read the file in spite of this mode; for root the case is simply one more existing
    // file.
    fs::permissions(at, fs::perms::none);
  };
  // Lies outside TMP, so it survives the clearing between cases and doesn't count as an entry of
  // TMP.
  const fs::path victim = dir / "VICTIM";
  const auto linkToFile = [&](const fs::path& at) {
    testsupport::writeFile(victim, std::string("not yours"));
    fs::create_symlink(victim, at);
  };
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> blockers = {
      {"fifo", fifo}, {"directory", directory}, {"dangling link", dangling},
      {"unreadable file", unreadable}, {"link to a file", linkToFile}};
  PayloadOptions options;
  options.noConfirmation = true;
  const fs::path file = patch(model("Notice", "Comment"), options);
  for (const auto& [label, block] : blockers) {
    // Each case starts with an empty TMP. remove_all deletes a link itself and leaves its target
    // alone.
    fs::remove_all(dir / "TMP");
    fs::create_directories(dir / "TMP");
    block(dir / "TMP/ql0");
    RecordingPlatform host;
    EXPECT_EQ(runInProcess(host, file), 0) << label << "\n" << host.output();
    ASSERT_FALSE(host.created.empty()) << label;
    EXPECT_EQ(host.created[0], (dir / "TMP").string() + "\\ql1") << label;
    // symlink_status looks at the link and not at its target; plain status would report the
    // dangling link as not found.
    EXPECT_TRUE(fs::symlink_status(dir / "TMP/ql0").type() != fs::file_type::not_found) << label;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "TMP"), fs::directory_iterator()), 1) << label;
  }
  // Only the last blocker writes this file, so one check after the loop is enough. Its old content
  // shows that nothing was written through the link.
  EXPECT_EQ(testsupport::readFile(victim), bytesOf("not yours"));
}

}  // namespace
}  // namespace ql
