#include "engine/pass_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::appendNewFile;
using testsupport::appendObsolete;
using testsupport::appendUpdate;
using testsupport::ByteWriter;
using testsupport::twoCandidateUpdate;
using testsupport::UpdatePlan;

// The intro texts in front of the root list; the driver must start there.
constexpr std::string_view kIntro = "NOTICE+COMMENT";

// One root of a hand-made container: its entry and its body. `records` is
// the record list without the closing End, which is added.
struct RootPlan {
  uint8_t kind = kCommandLineRoot;
  std::string backup = "BACKUP";
  ByteWriter records;
  std::optional<uint8_t> flags;  // unset: MoreRoots on all but the last
};

// Where the root bodies of a container landed.
struct Layout {
  std::vector<uint32_t> bodies;
};

// Writes the root list, then the bodies one after the other: the first right
// behind the list, each further one right behind the End of the one before.
ByteWriter containerOf(const std::vector<RootPlan>& roots, Layout* layout = nullptr) {
  ByteWriter out;
  out.raw(kIntro);
  for (size_t i = 0; i < roots.size(); ++i) {
    const uint8_t moreRoots = i + 1 < roots.size() ? kMoreRoots : 0;
    out.u8(roots[i].kind).u8(roots[i].flags.value_or(moreRoots));
  }
  for (const RootPlan& root : roots) {
    if (layout != nullptr) layout->bodies.push_back(out.size());
    out.name(root.backup).raw(root.records.bytes).u8(0);
  }
  return out;
}

ByteWriter obsoleteRecords(std::vector<std::string> names) {
  ByteWriter out;
  for (const std::string& name : names) appendObsolete(out, name);
  return out;
}

// What a callback saw when it was called.
struct Visit {
  std::string pass;
  int16_t root;
  uint32_t index;
  RecordKind kind;
  std::string fileName;
  std::string sourceDir;
  std::string targetDir;
  std::string backup;
  std::string tempFolder;
  bool tempFolderExists;
  int32_t cursor;
};

// Records every call and, when told, fails the n-th call of a pass.
class RecordingHandler : public PassHandler {
 public:
  explicit RecordingHandler(EngineContext& context) : context_(context) {}

  void failAt(std::string pass, int call, MessageCode code) {
    failures_.push_back({std::move(pass), call, code});
  }

  MessageCode checkRecord(int16_t root, uint32_t index, const FileRecord& record) override {
    return visit("check", root, index, record);
  }
  MessageCode applyRecord(int16_t root, uint32_t index, const FileRecord& record) override {
    return visit("apply", root, index, record);
  }
  MessageCode rollbackRecord(int16_t root, uint32_t index, const FileRecord& record) override {
    return visit("rollback", root, index, record);
  }
  MessageCode cleanupRecord(int16_t root, uint32_t index, const FileRecord& record) override {
    return visit("cleanup", root, index, record);
  }
  void startApplyPass() override { trace.push_back("start apply"); }

  // "pass root name" for every call, and "start apply".
  std::vector<std::string> trace;
  std::vector<Visit> visits;

 private:
  struct Failure {
    std::string pass;
    int call;
    MessageCode code;
  };

  MessageCode visit(const char* pass, int16_t root, uint32_t index, const FileRecord& record) {
    const RootState& roots = context_.roots;
    const DosString& folder = roots.table[root].rootTempFolder;
    visits.push_back({pass, root, index, record.kind, std::string(record.name.view()),
                      std::string(roots.currentSourceDir.view()),
                      std::string(roots.currentTargetDir.view()),
                      std::string(roots.backupFolderName.view()), std::string(folder.view()),
                      context_.pool.isDirectory(folder),
                      context_.pool.filePosition(context_.patch.containerFile)});
    trace.push_back(std::string(pass) + " " + std::to_string(root) + " " +
                    std::string(record.name.view()));
    int calls = 0;
    for (const Visit& v : visits) calls += v.pass == pass ? 1 : 0;
    for (const Failure& f : failures_) {
      if (f.pass == pass && f.call == calls) return f.code;
    }
    return msg::Ok;
  }

  EngineContext& context_;
  std::vector<Failure> failures_;
};

class PassDriverTest : public testsupport::EngineFixture {
 protected:
  PassDriverTest() : handler(context) {
    fs::create_directories(scratch / "T");
    settings.sourcePath = DosString(target());
    settings.destinationPath = DosString(target());
  }

  std::string target() const { return path("T"); }
  // The temporary folder n of the target directory, as the driver forms it.
  std::string tempFolder(int n, const std::string& directory) const {
    return directory + "\\PATCH" + std::to_string(n) + ".TMP";
  }
  bool isDirectory(const fs::path& where) const { return fs::is_directory(where); }
  std::vector<std::string> targetEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch / "T")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  void load(const std::vector<RootPlan>& plan, Layout* layout = nullptr) {
    loadContainer(containerOf(plan, layout).bytes, static_cast<uint32_t>(kIntro.size()));
  }

  MessageCode check() {
    const MessageCode code = readRoots(context);
    EXPECT_EQ(code, msg::Ok);
    return runPass(context, handler, &PassHandler::checkRecord, true);
  }

  RecordingHandler handler;
};

// Four records in the first root (one of each kind with data to skip), two
// in a second root of kind 4.
std::vector<RootPlan> twoRootPatch() {
  RootPlan first;
  appendObsolete(first.records, "A.DAT");
  appendNewFile(first.records, "B.DAT", "new content");
  UpdatePlan update;
  update.name = "C.DAT";
  testsupport::CandidatePlan candidate;
  candidate.streamLength = {1, 2, 3, 4, 5};
  update.candidates = {candidate};
  appendUpdate(first.records, update);
  appendObsolete(first.records, "D.DAT");
  RootPlan second;
  second.kind = kKeepDirectoriesRoot;
  appendObsolete(second.records, "E.DAT");
  appendNewFile(second.records, "F.DAT", "");
  return {first, second};
}

const std::vector<std::string> kTwoRootRecords = {"0 A.DAT", "0 B.DAT", "0 C.DAT",
                                                  "0 D.DAT", "1 E.DAT", "1 F.DAT"};

TEST_F(PassDriverTest, PassOrder) {
  struct Failure {
    const char* pass;
    int call;
    MessageCode code;
  };
  struct Segment {
    const char* pass;          // "start apply" stands alone
    std::vector<int> records;  // indices into kTwoRootRecords
  };
  const std::vector<int> all = {0, 1, 2, 3, 4, 5};
  struct Case {
    const char* label;
    bool testOnly;
    std::vector<Failure> failures;
    std::vector<Segment> segments;
    MessageCode result;
    // A rollback pass that could not get through every record says so
    // after the failure of the apply pass.
    MessageCode rollbackReported = msg::Ok;
  };
  const Case cases[] = {
      {"check only", true, {}, {{"check", all}, {"cleanup", all}}, msg::Ok},
      {"full run",
       false,
       {},
       {{"check", all}, {"start apply", {}}, {"apply", all}, {"cleanup", all}},
       msg::Ok},
      {"check fails on the third record",
       false,
       {{"check", 3, msg::DiskFull}},
       {{"check", {0, 1, 2}}, {"cleanup", all}},
       msg::DiskFull},
      {"check fails in the second root, test mode",
       true,
       {{"check", 5, msg::DiskFull}},
       {{"check", {0, 1, 2, 3, 4}}, {"cleanup", all}},
       msg::DiskFull},
      {"apply fails in the second root",
       false,
       {{"apply", 5, msg::ReplaceAccessDenied}},
       {{"check", all},
        {"start apply", {}},
        {"apply", {0, 1, 2, 3, 4}},
        {"rollback", all},
        {"cleanup", all}},
       msg::ReplaceAccessDenied},
      // An error ends that root's records; the next root is still visited.
      {"rollback and cleanup go on with the next root",
       false,
       {{"apply", 2, msg::ReplaceAccessDenied},
        {"rollback", 1, msg::BackupAccessDenied},
        {"cleanup", 2, msg::InternalFileError}},
       {{"check", all},
        {"start apply", {}},
        {"apply", {0, 1}},
        {"rollback", {0, 4, 5}},
        {"cleanup", {0, 1, 4, 5}}},
       msg::ReplaceAccessDenied,
       msg::BackupAccessDenied},
  };
  const MessageCode codes[] = {msg::DiskFull, msg::ReplaceAccessDenied, msg::BackupAccessDenied,
                               msg::InternalFileError};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    roots = RootState();
    const size_t from = platform.output().size();
    RecordingHandler recorder(context);
    for (const Failure& f : c.failures) recorder.failAt(f.pass, f.call, f.code);
    load(twoRootPatch());

    EXPECT_EQ(runPasses(context, recorder, c.testOnly), c.result);

    std::vector<std::string> expected;
    for (const Segment& s : c.segments) {
      if (std::string_view(s.pass) == "start apply") expected.push_back(s.pass);
      for (int i : s.records) expected.push_back(std::string(s.pass) + " " + kTwoRootRecords[i]);
    }
    EXPECT_EQ(recorder.trace, expected);
    const std::string printed = platform.output().substr(from);
    EXPECT_EQ(printed.rfind("Checking if the patch file can be applied:", 0), 0u) << printed;
    EXPECT_EQ(countMessage(msg::CheckingPatch, from), 1);
    // Only the failure of the check or apply pass is printed, once, and
    // that of a rollback cut short.
    for (MessageCode code : codes) {
      const bool reported = code == c.result || code == c.rollbackReported;
      EXPECT_EQ(countMessage(code, from), reported ? 1 : 0) << int(code);
    }
    // Every temporary folder is gone again, whatever happened.
    EXPECT_TRUE(targetEntries().empty()) << targetEntries().front();
  }
}

TEST_F(PassDriverTest, RootBodiesFollowTheListOneAfterTheOther) {
  std::vector<RootPlan> plan(2);
  plan[0].backup = "BACK0";
  appendUpdate(plan[0].records, twoCandidateUpdate("A.DAT", "A.OLD", {7, 0, 300, 0, 1}, {0, 0, 0, 0, 9}));
  const uint32_t updateSize = plan[0].records.size();
  appendNewFile(plan[0].records, "B.DAT", std::string(70, 'b'));
  appendObsolete(plan[0].records, "LONGNAME1.DAT");
  plan[1].kind = kKeepDirectoriesRoot;
  plan[1].backup = "BACK1";
  appendObsolete(plan[1].records, "C.DAT");
  settings.sourcePath = DosString(path("S"));
  Layout layout;
  load(plan, &layout);

  ASSERT_EQ(readRoots(context), msg::Ok);
  EXPECT_EQ(roots.lastRootIndex, 1);
  EXPECT_EQ(roots.table[0].rootBodyPosition, kIntro.size() + 4);
  EXPECT_EQ(roots.table[0].rootBodyPosition, layout.bodies[0]);
  EXPECT_EQ(roots.table[1].rootBodyPosition, layout.bodies[1]);
  // Finding the bodies reads the records but warns about nothing.
  EXPECT_EQ(platform.output(), "");

  ASSERT_EQ(runPass(context, handler, &PassHandler::checkRecord, true), msg::Ok);
  ASSERT_EQ(handler.visits.size(), 4u);
  const uint32_t body0Records = layout.bodies[0] + 1 + 5;
  const int32_t recordEnds[] = {
      static_cast<int32_t>(body0Records + updateSize),
      static_cast<int32_t>(body0Records + updateSize + 1 + 6 + 10 + 70),
      static_cast<int32_t>(layout.bodies[1] - 1),
      static_cast<int32_t>(layout.bodies[1] + 1 + 5 + 1 + 6),
  };
  const struct {
    int16_t root;
    RecordKind kind;
    const char* name;
    const char* backup;
  } expected[] = {
      {0, RecordKind::Update, "A.DAT", "BACK0"},
      {0, RecordKind::NewFile, "B.DAT", "BACK0"},
      {0, RecordKind::Obsolete, "LONGNAME1.DAT", "BACK0"},
      {1, RecordKind::Obsolete, "C.DAT", "BACK1"},
  };
  for (size_t i = 0; i < handler.visits.size(); ++i) {
    SCOPED_TRACE(i);
    const Visit& v = handler.visits[i];
    EXPECT_EQ(v.root, expected[i].root);
    EXPECT_EQ(v.index, i);
    EXPECT_EQ(v.kind, expected[i].kind);
    EXPECT_EQ(v.fileName, expected[i].name);
    EXPECT_EQ(v.backup, expected[i].backup);
    // The second root, of kind 4, keeps the first root's directories.
    EXPECT_EQ(v.sourceDir, path("S"));
    EXPECT_EQ(v.targetDir, target());
    EXPECT_EQ(v.tempFolder, tempFolder(v.root, target()));
    EXPECT_TRUE(v.tempFolderExists);
    EXPECT_EQ(v.cursor, recordEnds[i]);  // the record's end
  }
  EXPECT_EQ(countMessage(msg::NotDosFilenames), 1);
}

// A record keeps its container index in every pass, also in a pass that
// cannot reach the root before it: the records of the second root are 4 and
// 5 whether or not the first root's body could be sought.
TEST_F(PassDriverTest, RecordIndexDoesNotDependOnTheRootsAPassReached) {
  load(twoRootPatch());
  ASSERT_EQ(readRoots(context), msg::Ok);
  EXPECT_EQ(roots.table[0].firstRecordIndex, 0u);
  EXPECT_EQ(roots.table[1].firstRecordIndex, 4u);
  ASSERT_EQ(runPass(context, handler, &PassHandler::checkRecord, true), msg::Ok);
  // No seek reaches a position past 2 GiB: the first root is out of reach.
  const uint32_t firstBody = roots.table[0].rootBodyPosition;
  roots.table[0].rootBodyPosition = 0x80000000u;
  EXPECT_EQ(runPass(context, handler, &PassHandler::rollbackRecord, false),
            msg::InternalFileError);
  EXPECT_EQ(runPass(context, handler, &PassHandler::applyRecord, true), msg::InternalFileError);
  roots.table[0].rootBodyPosition = firstBody;
  EXPECT_EQ(runPass(context, handler, &PassHandler::cleanupRecord, false), msg::Ok);

  std::vector<std::string> seen;
  for (const Visit& v : handler.visits) {
    seen.push_back(v.pass + " " + std::to_string(v.index) + " " + v.fileName);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "check 0 A.DAT", "check 1 B.DAT", "check 2 C.DAT", "check 3 D.DAT",
                      "check 4 E.DAT", "check 5 F.DAT", "rollback 4 E.DAT", "rollback 5 F.DAT",
                      "cleanup 0 A.DAT", "cleanup 1 B.DAT", "cleanup 2 C.DAT",
                      "cleanup 3 D.DAT", "cleanup 4 E.DAT", "cleanup 5 F.DAT"}));
}

// A rollback pass that cannot reach a root leaves its records alone and the
// run tells so after the apply pass's failure; the exit status stays that
// of the apply pass.
TEST_F(PassDriverTest, RollbackThatCannotReachARootIsReported) {
  class UnreachableOnRollback : public RecordingHandler {
   public:
    UnreachableOnRollback(EngineContext& context, RootState& roots)
        : RecordingHandler(context), roots_(roots) {}
    MessageCode applyRecord(int16_t root, uint32_t index, const FileRecord& record) override {
      RecordingHandler::applyRecord(root, index, record);
      if (index < 5) return msg::Ok;
      roots_.table[0].rootBodyPosition = 0x80000000u;
      return msg::ReplaceAccessDenied;
    }

   private:
    RootState& roots_;
  };
  UnreachableOnRollback recorder(context, roots);
  load(twoRootPatch());

  EXPECT_EQ(runPasses(context, recorder, false), msg::ReplaceAccessDenied);
  std::vector<std::string> rolledBack;
  for (const Visit& v : recorder.visits) {
    if (v.pass == "rollback") rolledBack.push_back(v.fileName);
  }
  EXPECT_EQ(rolledBack, (std::vector<std::string>{"E.DAT", "F.DAT"}));
  EXPECT_EQ(countMessage(msg::ReplaceAccessDenied), 1);
  EXPECT_EQ(countMessage(msg::InternalFileError), 1);
  const std::string printed = platform.output();
  EXPECT_LT(printed.find("access denied to replace"), printed.find("Internal file handling"));
}

TEST_F(PassDriverTest, FirstRootOfKind4WorksInTheCurrentDirectory) {
  enterScratch();
  std::vector<RootPlan> plan(2);
  plan[0].kind = kKeepDirectoriesRoot;
  appendObsolete(plan[0].records, "A.DAT");
  appendObsolete(plan[1].records, "B.DAT");
  load(plan);

  ASSERT_EQ(check(), msg::Ok);
  ASSERT_EQ(handler.visits.size(), 2u);
  const Visit& first = handler.visits[0];
  EXPECT_EQ(first.sourceDir, "");
  EXPECT_EQ(first.targetDir, "");
  EXPECT_EQ(first.tempFolder, "PATCH0.TMP");
  EXPECT_TRUE(isDirectory(scratch / "PATCH0.TMP"));
  const Visit& second = handler.visits[1];
  EXPECT_EQ(second.sourceDir, target());
  EXPECT_EQ(second.targetDir, target());
  EXPECT_EQ(second.tempFolder, tempFolder(0, target()));
  EXPECT_TRUE(isDirectory(scratch / "T" / "PATCH0.TMP"));
}

TEST_F(PassDriverTest, RootWithoutRecordsStillGetsItsTemporaryFolder) {
  std::vector<RootPlan> plan(2);
  plan[1].kind = kKeepDirectoriesRoot;
  appendObsolete(plan[1].records, "B.DAT");
  load(plan);

  ASSERT_EQ(check(), msg::Ok);
  ASSERT_EQ(handler.trace, std::vector<std::string>{"check 1 B.DAT"});
  EXPECT_EQ(std::string(roots.table[0].rootTempFolder.view()), tempFolder(0, target()));
  EXPECT_TRUE(isDirectory(scratch / "T" / "PATCH0.TMP"));
  EXPECT_EQ(handler.visits[0].tempFolder, tempFolder(1, target()));
  EXPECT_TRUE(isDirectory(scratch / "T" / "PATCH1.TMP"));
}

TEST_F(PassDriverTest, ExistingTemporaryFoldersArePassedOver) {
  fs::create_directories(scratch / "T" / "PATCH0.TMP");
  std::vector<RootPlan> plan(1);
  appendObsolete(plan[0].records, "A.DAT");
  load(plan);

  ASSERT_EQ(check(), msg::Ok);
  ASSERT_EQ(handler.visits.size(), 1u);
  EXPECT_EQ(handler.visits[0].tempFolder, tempFolder(1, target()));
  EXPECT_TRUE(handler.visits[0].tempFolderExists);
}

TEST_F(PassDriverTest, MissingTargetDirectoryIsMadeWithItsParents) {
  settings.sourcePath = DosString(path("NEW/DEEP/DIR"));
  settings.destinationPath = settings.sourcePath;
  std::vector<RootPlan> plan(1);
  appendObsolete(plan[0].records, "A.DAT");
  load(plan);

  ASSERT_EQ(check(), msg::Ok);
  ASSERT_EQ(handler.visits.size(), 1u);
  EXPECT_TRUE(handler.visits[0].tempFolderExists);
  EXPECT_TRUE(isDirectory(scratch / "NEW" / "DEEP" / "DIR" / "PATCH0.TMP"));
}

// A plain file where the folder would go stops the search: code 9.
TEST_F(PassDriverTest, FileInTheWayOfTheTemporaryFolder) {
  testsupport::writeFile(scratch / "T" / "PATCH0.TMP", "not a folder");
  load(twoRootPatch());

  EXPECT_EQ(runPasses(context, handler, false), msg::TempFolderAccessDenied);
  EXPECT_EQ(countMessage(msg::TempFolderAccessDenied), 1);
  // The cleanup pass visits the first root with the recorded path; the
  // second root fails the same way there, and that is not printed.
  ASSERT_EQ(handler.trace, (std::vector<std::string>{"cleanup 0 A.DAT", "cleanup 0 B.DAT",
                                                     "cleanup 0 C.DAT", "cleanup 0 D.DAT"}));
  EXPECT_EQ(handler.visits[0].tempFolder, tempFolder(0, target()));
  EXPECT_FALSE(handler.visits[0].tempFolderExists);
  EXPECT_TRUE(fs::is_regular_file(scratch / "T" / "PATCH0.TMP"));
}

TEST_F(PassDriverTest, FailedTemporaryFolderIsNotTriedAgain) {
  testsupport::writeFile(scratch / "T" / "PATCH0.TMP", "not a folder");
  std::vector<RootPlan> plan(1);
  appendObsolete(plan[0].records, "A.DAT");
  load(plan);

  EXPECT_EQ(check(), msg::TempFolderAccessDenied);
  EXPECT_TRUE(handler.trace.empty());
  // Making the folder would work now, but the root keeps its failed attempt.
  fs::remove(scratch / "T" / "PATCH0.TMP");
  EXPECT_EQ(runPass(context, handler, &PassHandler::checkRecord, true), msg::Ok);
  EXPECT_EQ(runPass(context, handler, &PassHandler::cleanupRecord, false), msg::Ok);
  EXPECT_EQ(handler.trace, (std::vector<std::string>{"check 0 A.DAT", "cleanup 0 A.DAT"}));
  EXPECT_TRUE(targetEntries().empty());
}

TEST_F(PassDriverTest, RootListIsRead) {
  struct Case {
    const char* label;
    std::vector<uint8_t> kinds;
    std::optional<uint8_t> firstFlags;
    MessageCode result;
    int16_t lastRootIndex;
  };
  const Case cases[] = {
      {"one root", {0}, {}, msg::Ok, 0},
      {"only MoreRoots counts", {0}, 0xFD, msg::Ok, 0},
      {"twenty roots", std::vector<uint8_t>(20, 0), {}, msg::Ok, 19},
      {"twenty-one roots", std::vector<uint8_t>(21, 4), {}, msg::PatchCorrupted, -1},
      {"registry root", {1}, {}, msg::RegistryRootUnsupported, -1},
      {"registry root second", {0, 1}, {}, msg::RegistryRootUnsupported, -1},
      {"system root 2", {2}, {}, msg::SystemDirRootUnsupported, -1},
      {"system root 3", {4, 3}, {}, msg::SystemDirRootUnsupported, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    roots = RootState();
    const int before = c.result == msg::Ok ? 0 : countMessage(c.result);
    std::vector<RootPlan> plan(c.kinds.size());
    for (size_t i = 0; i < plan.size(); ++i) plan[i].kind = c.kinds[i];
    plan[0].flags = c.firstFlags;
    load(plan);
    RecordingHandler recorder(context);

    EXPECT_EQ(runPasses(context, recorder, false), c.result);
    EXPECT_TRUE(recorder.visits.empty());
    if (c.result == msg::Ok) {
      EXPECT_EQ(roots.lastRootIndex, c.lastRootIndex);
    } else {
      EXPECT_EQ(countMessage(c.result) - before, 1);
      // No pass ran: no root got a temporary folder.
      for (const RootRow& row : roots.table) EXPECT_TRUE(row.rootTempFolder.empty());
    }
    EXPECT_TRUE(targetEntries().empty());
  }
}

TEST_F(PassDriverTest, RootListCutShortIsCorrupt) {
  ByteWriter out;
  out.raw(kIntro).u8(0).u8(kMoreRoots).u8(0);
  loadContainer(out.bytes, static_cast<uint32_t>(kIntro.size()));
  EXPECT_EQ(runPasses(context, handler, false), msg::PatchCorrupted);
  EXPECT_EQ(countMessage(msg::PatchCorrupted), 1);
  EXPECT_TRUE(handler.trace.empty());
}

// One path naming a file means that file's directory; anything else stays.
TEST_F(PassDriverTest, CommandLineRootDirectories) {
  enterScratch();
  testsupport::writeFile(scratch / "APP.EXE", "program");
  std::string dosScratch = "C:" + path();
  for (char& ch : dosScratch) {
    if (ch == '/') ch = '\\';
  }
  struct Case {
    std::string source;
    std::string destination;
    std::string sourceDir;
    std::string targetDir;
  };
  const Case cases[] = {
      {dosScratch + "\\APP.EXE", dosScratch + "\\APP.EXE", dosScratch + "\\", dosScratch + "\\"},
      {"APP.EXE", "APP.EXE", ".", "."},
      {"C:APP.EXE", "C:APP.EXE", ".", "."},
      {".", ".", ".", "."},
      {dosScratch, dosScratch, dosScratch, dosScratch},
      {"MISSING.EXE", "MISSING.EXE", "MISSING.EXE", "MISSING.EXE"},
      {dosScratch + "\\APP.EXE", "OTHER", dosScratch + "\\APP.EXE", "OTHER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " / " + c.destination);
    roots = RootState();
    settings.sourcePath = DosString(c.source);
    settings.destinationPath = DosString(c.destination);
    load(std::vector<RootPlan>(1));
    ASSERT_EQ(readRoots(context), msg::Ok);
    EXPECT_EQ(std::string(roots.table[0].rootSourceDir.view()), c.sourceDir);
    EXPECT_EQ(std::string(roots.table[0].rootTargetDir.view()), c.targetDir);
  }
}

TEST_F(PassDriverTest, BackupFolderOutsideTheTargetIsCorrupt) {
  for (const char* name : {"\\BACKUP", "/BACKUP", "C:BACKUP", "..", "OLD\\..\\..\\BACKUP"}) {
    SCOPED_TRACE(name);
    roots = RootState();
    const int before = countMessage(msg::PatchCorrupted);
    std::vector<RootPlan> plan(1);
    plan[0].backup = name;
    appendObsolete(plan[0].records, "A.DAT");
    load(plan);
    RecordingHandler recorder(context);

    EXPECT_EQ(runPasses(context, recorder, false), msg::PatchCorrupted);
    EXPECT_EQ(countMessage(msg::PatchCorrupted) - before, 1);
    EXPECT_TRUE(recorder.trace.empty());
    EXPECT_TRUE(targetEntries().empty());
  }
}

// A record that cannot be read ends the check pass; the cleanup pass still
// visits what comes before it and the temporary folder does not stay. In
// the first of two roots, the pass that reaches the record reports it as
// with one root, and the cleanup pass still runs.
TEST_F(PassDriverTest, UnreadableRecordEndsTheCheckPass) {
  struct Case {
    const char* label;
    ByteWriter bad;
    MessageCode result;
    int rootCount;
  };
  std::vector<Case> cases;
  cases.push_back({"kind 4", ByteWriter().u8(4).name("X.DAT"), msg::InternalFileError, 1});
  cases.push_back({"kind 255", ByteWriter().u8(255), msg::InternalFileError, 1});
  UpdatePlan crowded;
  crowded.candidateCount = 21;
  ByteWriter tooMany;
  appendUpdate(tooMany, crowded);
  cases.push_back({"21 candidates", tooMany, msg::InternalFileError, 1});
  cases.push_back({"name refused", obsoleteRecords({"..\\X.DAT"}), msg::PatchCorrupted, 1});
  cases.push_back({"kind 4 in the first root", ByteWriter().u8(4), msg::InternalFileError, 2});
  cases.push_back(
      {"name refused in the first root", obsoleteRecords({"\\X.DAT"}), msg::PatchCorrupted, 2});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    roots = RootState();
    const size_t from = platform.output().size();
    std::vector<RootPlan> plan(c.rootCount);
    appendObsolete(plan[0].records, "A.DAT");
    plan[0].records.raw(c.bad.bytes);
    if (c.rootCount == 2) {
      appendObsolete(plan[0].records, "B.DAT");
      plan[1].kind = kKeepDirectoriesRoot;
      appendObsolete(plan[1].records, "C.DAT");
    }
    load(plan);
    RecordingHandler recorder(context);

    EXPECT_EQ(runPasses(context, recorder, false), c.result);
    EXPECT_EQ(countMessage(c.result, from), 1);
    EXPECT_EQ(recorder.trace, (std::vector<std::string>{"check 0 A.DAT", "cleanup 0 A.DAT"}));
    EXPECT_TRUE(targetEntries().empty());
  }
}

// The container ends inside the list: the content of a new file runs past
// it, so the read after that record fails.
TEST_F(PassDriverTest, RecordListRunningPastTheContainerEnd) {
  ByteWriter out;
  out.raw(kIntro).u8(0).u8(0).name("BACKUP");
  appendObsolete(out, "A.DAT");
  out.u8(2).name("B.DAT").u32(5000).u32(0).u16(0).filler(20);
  loadContainer(out.bytes, static_cast<uint32_t>(kIntro.size()));

  EXPECT_EQ(runPasses(context, handler, true), msg::InternalFileError);
  EXPECT_EQ(countMessage(msg::InternalFileError), 1);
  EXPECT_EQ(handler.trace, (std::vector<std::string>{"check 0 A.DAT", "check 0 B.DAT",
                                                     "cleanup 0 A.DAT", "cleanup 0 B.DAT"}));
  EXPECT_TRUE(targetEntries().empty());
}

}  // namespace
}  // namespace ql
