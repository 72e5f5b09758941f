// What only the DOS applier shows, run in DOSBox as real patch files
// through scripts/dosbox-run (the cases every host shares run from
// tests/e2e): the 8.3 name rule on the command line and in the patch, the
// question answered from the BIOS keyboard (also Ctrl-C), the intro letters
// in code page 437, a key typed during the key wait, and qlbuild --target
// dos. Names are 8.3 throughout: DOSBox shows longer host names as mangled
// short ones.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "common/reference_transform.h"
#include "format/bytes.h"
#include "format/lzma_writer.h"
#include "format/payload_writer.h"
#include "support/record_builders.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/sample_files.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using builder::ContainerModel;
using namespace testsupport;

using builder::bytesOf;

// The words of a command line.
std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

struct DosOutcome {
  int status = -1;
  std::string output;  // the applier's standard output, with its CR LF
  std::chrono::milliseconds elapsed{0};
};

class DosApplier : public ::testing::Test {
 protected:
  void SetUp() override {
    QL_ONLY_UNDER_DOS();
    if (!fs::exists(testsupport::stubPath())) GTEST_SKIP() << "no DOS build (make dos)";
    fs::create_directories(drive() / "TMP");
  }

  fs::path drive() const { return dir / "C"; }

  void put(const std::string& relative, const std::string& content) {
    testsupport::writeFile(drive() / relative, content);
  }

  // Writes C:\PATCH.EXE: the DOS stub and a payload from the format writer.
  void writePatch(const std::vector<builder::Record>& records, const std::string& comment = "Test patch",
                  bool noConfirmation = true, const std::string& text = "Sample update") {
    ContainerModel model;
    model.text = bytesOf(text);
    model.comment = bytesOf(comment);
    model.roots.push_back({});
    model.roots[0].records = records;
    builder::PayloadOptions options;
    options.noConfirmation = noConfirmation;
    testsupport::buildPatchFile(drive(), "PATCH.EXE", model, options);
  }

  // Runs `program` with `args` from C:\ in DOSBox, KEYS.EXE typing `keys`
  // (its arguments) first.
  DosOutcome run(const std::string& program, const std::vector<std::string>& args,
                 const std::string& keys = "") {
    testsupport::RunRequest request;
    request.program = (drive() / program).string();
    request.args = args;
    request.cwd = drive();
    request.envAdditions = {{"TMP", (drive() / "TMP").string()}};
    if (!keys.empty()) request.envAdditions["QL_DOS_KEYS_ARGS"] = keys;
    request.timeout = std::chrono::milliseconds(90000);
    const auto start = std::chrono::steady_clock::now();
    const testsupport::RunResult result = testsupport::runProcess(request);
    DosOutcome outcome;
    outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_FALSE(result.timedOut) << "DOSBox did not finish";
    outcome.status = result.exitStatus;
    outcome.output = result.rawOutput;
    return outcome;
  }

  // The tree as the user sees it.
  TreeSnapshot tree(const std::string& relative = "APP") {
    return testsupport::snapshotTree(drive() / relative);
  }

  // No run may leave a ql file in TMP or a PATCHn.TMP or QLNTMP file behind.
  void expectNoLeftovers(const std::string& target = "APP") {
    EXPECT_TRUE(fs::is_empty(drive() / "TMP")) << "ql files left in TMP";
    for (const auto& entry : fs::recursive_directory_iterator(drive() / target)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find("PATCH"), std::string::npos) << entry.path();
      EXPECT_EQ(name.find("QLNTMP"), std::string::npos) << entry.path();
    }
  }

  static bool shows(const DosOutcome& outcome, const std::string& text) {
    return outcome.output.find(text) != std::string::npos;
  }

  // A container introduced as "Sample update" whose one root holds `record`.
  static ContainerModel sampleUpdate(builder::Record record) {
    ContainerModel model;
    model.text = bytesOf("Sample update");
    model.roots.push_back({});
    model.roots[0].records = {std::move(record)};
    return model;
  }

  // Builds C:\PATCH.EXE, with an integrity record and no question, from a
  // container the DOS applier cannot apply, and runs it over APP holding
  // OLD.TXT: it stops with message 1 before the introduction, and the tree
  // stays as it was.
  void expectStopsWithMessageOneBeforeTheIntroduction(const ContainerModel& model, builder::PayloadOptions options) {
    put("APP/OLD.TXT", "old\n");
    const TreeSnapshot before = tree();
    options.integrityRecord = true;
    options.noConfirmation = true;
    testsupport::buildPatchFile(drive(), "PATCH.EXE", model, options);
    const DosOutcome outcome = run("PATCH.EXE", {"APP"});
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_TRUE(shows(outcome, "Error, patch is corrupted!")) << outcome.output;
    EXPECT_FALSE(shows(outcome, "Sample update")) << outcome.output;
    EXPECT_EQ(tree(), before);
    expectNoLeftovers();
  }

  testsupport::ScratchDir dir;
};

struct CommandLineCase {
  const char* name;
  const char* arguments;
  int status;
  const char* shown;
};

class DosCommandLine : public DosApplier,
                       public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(DosCommandLine, PrintsUsageAndEndsWithItsStatus) {
  writePatch({});
  const DosOutcome outcome = run("PATCH.EXE", wordsOf(GetParam().arguments));
  EXPECT_EQ(outcome.status, GetParam().status) << outcome.output;
  EXPECT_TRUE(shows(outcome, "Patch file using Quillon technology")) << outcome.output;
  EXPECT_TRUE(shows(outcome, "Usage: Patchname.exe [path]\r\n")) << outcome.output;
  EXPECT_TRUE(shows(outcome, GetParam().shown)) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(
    Dos, DosCommandLine,
    ::testing::Values(
        CommandLineCase{"Help", "-h", 0, "Usage"},
        CommandLineCase{"IllegalOption", "APP -x", 1, "Illegal option \"-x\" used!"},
        CommandLineCase{"TooManyParameters", "A B C", 1, "Too many parameters!"},
        CommandLineCase{"NameBreaksTheDosRule", "LONGNAMED", 1,
                        "Unfortunatly Lindra for DOS will only support old style 8.3"}),
    [](const auto& info) { return std::string(info.param.name); });

// DOS takes only 8.3 names: a name in the patch that breaks the rule is told
// of, and the run carries on with it unchanged.
TEST_F(DosApplier, NameInThePatchThatBreaksTheDosRuleIsToldOf) {
  put("APP/README.TXT", "installed");
  writePatch({builder::makeNewFileRecord("N.TXT", bytesOf("fresh")),
              builder::makeNewFileRecord("LONGNAME1.TXT", bytesOf("long"))});
  const DosOutcome outcome = run("PATCH.EXE", {"APP", "-t"});
  EXPECT_TRUE(shows(outcome, "Sorry, patch contains filenames not in DOS format")) << outcome.output;
  expectNoLeftovers();
}

struct AnswerCase {
  const char* name;
  const char* keys;
  int status;
  bool applied;
};

class DosQuestion : public DosApplier, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DosQuestion, AnswerDecides) {
  put("APP/A.TXT", version(1));
  const TreeSnapshot before = tree();
  writePatch({update("A.TXT", {1}, 2)}, "Please confirm.", /*noConfirmation=*/false);
  const DosOutcome outcome = run("PATCH.EXE", {"APP"}, GetParam().keys);
  EXPECT_EQ(outcome.status, GetParam().status) << outcome.output;
  EXPECT_TRUE(shows(outcome, "Do you want to apply this patch file? (y/n) ")) << outcome.output;
  EXPECT_EQ(tree() != before, GetParam().applied);
  expectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Dos, DosQuestion,
                         ::testing::Values(AnswerCase{"Yes", "y", 0, true},
                                           AnswerCase{"No", "n", 26, false},
                                           AnswerCase{"CtrlC", "^C", 130, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The intro texts are stored in code page 437; the applier hands them to
// the host layer as Latin-1, and the DOS layer shows them in code page 437
// again, so "ü" (0x81) reaches the console as 0x81.
TEST_F(DosApplier, IntroLettersReachTheConsoleInCodePage437) {
  put("APP/A.TXT", version(2));
  writePatch({update("A.TXT", {1}, 2)}, "Gr\x81\xE1" "e", true, "B\x81roversion");
  const DosOutcome outcome = run("PATCH.EXE", {"APP"});
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_TRUE(shows(outcome, "B\x81roversion")) << outcome.output;
  EXPECT_TRUE(shows(outcome, "Gr\x81\xE1" "e")) << outcome.output;
}

// Without a comment the applier waits for a key, up to 200 pauses of one to
// two timer ticks (11 to 22 seconds). A key typed two seconds into the wait
// ends it early.
TEST_F(DosApplier, KeyTypedDuringTheWaitEndsIt) {
  put("APP/A.TXT", version(2));
  writePatch({update("A.TXT", {1}, 2)}, "");
  const DosOutcome outcome = run("PATCH.EXE", {"APP"}, "/D 36 x");
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  // Redirected, the "ok." stays in the Shared buffer while Fresh text passes.
  EXPECT_TRUE(shows(outcome, "Press any key to continue ... ")) << outcome.output;
  EXPECT_TRUE(shows(outcome, "ok.")) << outcome.output;
  EXPECT_LT(outcome.elapsed, std::chrono::seconds(10));
}

// The DOS applier links no LZMA decoder: a patch packed with it stops with
// message 1 before the introduction, and nothing is written.
TEST_F(DosApplier, LzmaPatchStopsWithMessageOneAndChangesNothing) {
  const ContainerModel model = sampleUpdate(builder::makeNewFileRecord("NEW.TXT", bytesOf("new\n")));
  builder::PayloadOptions options;
  options.packer = [](std::span<const uint8_t> data) { return builder::lzmaPackedPayload(data); };
  expectStopsWithMessageOneBeforeTheIntroduction(model, options);
}

// The DOS applier has no room for the reference view: a patch whose step
// carries a transform, a map or the code filter alone, stops with message
// 1 before the introduction.
TEST_F(DosApplier, PatchWithAReferenceTransformStopsWithMessageOne) {
  builder::CandidateTransform withMap;
  withMap.kind = kExecutableElf64X86_64;
  withMap.sourceSize = 4;
  withMap.targetSize = 4;
  withMap.newImageSpan = 4;
  withMap.ranges = {{0, 4, 0}};
  builder::CandidateTransform filterAlone = withMap;
  filterAlone.ranges.clear();
  filterAlone.insertFilter = kInsertFilterX86;
  for (const builder::CandidateTransform& transform : {withMap, filterAlone}) {
    ContainerModel model = sampleUpdate(builder::makeUpdateRecord("OLD.TXT", {bytesOf("old\n")}, bytesOf("new\n")));
    std::get<builder::UpdateRecord>(model.roots[0].records[0]).candidates[0].transform = transform;
    builder::PayloadOptions options;
    options.extensionBlock = builder::encodeReferenceTransformsExtension(builder::stepTransformsOf(model));
    expectStopsWithMessageOneBeforeTheIntroduction(model, options);
  }
}

// A real patch from qlbuild with the DOS stub, made the way a vendor would.
TEST_F(DosApplier, QlbuildPatchOfTheDemoTreeBringsItToTheNewVersion) {
  const fs::path v10 = dir / "V10";
  const fs::path v11 = dir / "V11";
  Bytes program(60000);
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint8_t>(i * 7919 >> 5);
  testsupport::writeFile(v10 / "APP.EXE", program);
  std::copy_n("build 1.1", 9, program.begin() + 30000);
  testsupport::writeFile(v11 / "APP.EXE", program);
  std::string manual;
  for (int i = 1; i <= 200; ++i) manual += "Chapter " + std::to_string(i) + ": how to use it\n";
  testsupport::writeFile(v10 / "DOC/MANUAL.TXT", manual);
  manual.replace(manual.find("Chapter 50:"), 11, "Chapter 50 revised:");
  testsupport::writeFile(v11 / "DOC/MANUAL.TXT", manual);
  testsupport::writeFile(v10 / "DOC/OLDNOTES.TXT", "obsolete since 1.1\n");
  testsupport::writeFile(v11 / "DOC/WHATSNEW.TXT", "what is new in 1.1\n");
  testsupport::writeFile(v10 / "SETUP.CFG", "settings\n");
  testsupport::writeFile(v11 / "SETUP.CFG", "settings\n");
  fs::copy(v10, drive() / "APP", fs::copy_options::recursive);
  testsupport::writeFile(dir / "COMMENT.TXT", "This update brings 1.0 to 1.1.\n");

  const testsupport::RunResult built = testsupport::runProcess(
      QL_BUILDER_PATH, {"--old", v10.string(), "--new", v11.string(), "-o",
                        (drive() / "UPDATE.EXE").string(), "--comment", (dir / "COMMENT.TXT").string(),
                        "--target", "dos"});
  ASSERT_EQ(built.exitStatus, 0) << built.output << built.errorOutput;
  const testsupport::RunResult listed =
      testsupport::runProcess(QL_BUILDER_PATH, {"--list", (drive() / "UPDATE.EXE").string()});
  EXPECT_NE(listed.output.find("Stub: DOS applier"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("Codec: deflate"), std::string::npos) << listed.output;
  const DosOutcome outcome = run("UPDATE.EXE", {"APP"}, "y");
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  TreeSnapshot after = tree();
  for (auto it = after.begin(); it != after.end();) {
    it = it->first.rfind("BACKUP/", 0) == 0 ? after.erase(it) : std::next(it);
  }
  const TreeSnapshot expected = testsupport::snapshotTree(v11);
  EXPECT_EQ(after, expected) << testsupport::describeDifferences(expected, after);
  expectNoLeftovers();
}

}  // namespace
}  // namespace ql
