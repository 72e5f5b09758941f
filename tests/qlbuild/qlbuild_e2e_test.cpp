// qlbuild end to end: real package trees in a scratch directory, a patch made
// by the qlbuild program, applied by running the patch file itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "format/bytes.h"
#include "qlbuild/patch_reader.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::RunResult;
using testsupport::TreeSnapshot;
using Files = std::map<std::string, std::string>;

// Binary-looking content that differs a little from version to version.
std::string program(int version, size_t size = 40000) {
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (size_t i = 500; i < size; i += 4000) bytes[i] = static_cast<char>('0' + version);
  bytes += "version " + std::to_string(version);
  return bytes;
}

std::string manual(int version) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += "Chapter " + std::to_string(i) + (i % 50 == 0 ? " revised in " + std::to_string(version) : "") + "\n";
  }
  return text;
}

using builder::bytesOf;

// A whole-second DOS-representable moment, so stamps compare exactly.
constexpr std::time_t kStamp = 1600000000;  // 2020-09-13, an even second

class QlbuildE2E : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "TMP"); }

  void writeTree(const std::string& root, const Files& files) {
    for (const auto& [name, content] : files) {
      testsupport::writeFile(dir / root / name, content);
      const timespec times[2] = {{kStamp, 0}, {kStamp, 0}};
      utimensat(AT_FDCWD, (dir / root / name).c_str(), times, 0);
    }
  }

  RunResult qlbuild(std::vector<std::string> args) {
    // Under Wine the patches carry the Windows stub.
    const bool builds = std::find(args.begin(), args.end(), "--new") != args.end();
    if (testsupport::applierUnderWine() && builds) args.insert(args.end(), {"--stub", testsupport::stubPath()});
    testsupport::RunRequest request;
    request.program = QL_BUILDER_PATH;
    request.args = std::move(args);
    request.cwd = dir.path();
    return testsupport::runProcess(request);
  }

  // Builds UPDATE.EXE with a comment and no question, so nothing waits.
  RunResult build(std::vector<std::string> args) {
    testsupport::writeFile(dir / "COMMENT.TXT", "Sample update\n");
    for (const char* a : {"--comment", "COMMENT.TXT", "--no-confirmation", "-o", "UPDATE.EXE", "--force"}) {
      args.push_back(a);
    }
    // Otherwise qlbuild takes the stub beside it, this build's own.
    if (testsupport::shippedStubChosen() && !testsupport::applierUnderWine()) {
      args.push_back("--stub");
      args.push_back(testsupport::stubPath());
    }
    return qlbuild(args);
  }

  RunResult apply(const std::string& target, const std::string& input = "", std::vector<std::string> extra = {}) {
    testsupport::RunRequest request;
    request.program = (dir / "UPDATE.EXE").string();
    request.argv0 = "./UPDATE.EXE";
    request.args = {target};
    request.args.insert(request.args.end(), extra.begin(), extra.end());
    request.cwd = dir.path();
    request.envAdditions = {{"TMP", (dir / "TMP").string()}, {"LC_ALL", "C"}};
    request.stdinBytes = input;
    return testsupport::runProcess(request);
  }

  // The tree without its backup folder.
  TreeSnapshot installed(const std::string& root, const std::string& backup = "BACKUP") {
    TreeSnapshot tree = testsupport::snapshotTree(dir / root);
    std::erase_if(tree, [&](const auto& entry) { return entry.first.rfind(backup + "/", 0) == 0; });
    return tree;
  }

  // Whole trees compare by name; the message names the paths that differ.
  void expectTree(const std::string& expectedRoot, const TreeSnapshot& actual, const std::string& context = "") {
    const TreeSnapshot expected = testsupport::snapshotTree(dir / expectedRoot);
    EXPECT_TRUE(actual == expected) << context << "\n" << testsupport::describeDifferences(expected, actual);
  }

  const qlbuild::ListedRecord& record(const qlbuild::PatchListing& patch, const std::string& name) {
    for (const auto& r : patch.roots.at(0).records) {
      if (r.name == name) return r;
    }
    throw std::runtime_error("no record " + name);
  }

  qlbuild::PatchListing listing() {
    return qlbuild::readPatch(dir / "UPDATE.EXE");
  }

  void buildMostlyNewFilePatch(Bytes& clean);
  RunResult expectCorrupted(const Bytes& patch, const std::string& label);

  testsupport::ScratchDir dir;
};

// Update, NewFile, Obsolete and unchanged files, in subfolders too: the
// installed tree becomes the new tree, replaced files land in the backup
// folder, placed files get the new stamps.
TEST_F(QlbuildE2E, EveryRecordKindRoundTrips) {
  const Files old = {{"APP.EXE", program(1)}, {"DOC/MANUAL.TXT", manual(1)}, {"DOC/OLD.TXT", "dropped"},
                     {"SAME.DAT", "unchanged"}, {"DATA/KEEP.DAT", "kept"}};
  const Files fresh = {{"APP.EXE", program(2)}, {"DOC/MANUAL.TXT", manual(2)}, {"SAME.DAT", "unchanged"},
                       {"DATA/KEEP.DAT", "kept"}, {"DATA/NEW.DAT", "brand new"}};
  writeTree("V1", old);
  writeTree("V2", fresh);
  writeTree("APP", old);

  const RunResult built = build({"--old", "V1", "--new", "V2", "--backup-folder", "OLDFILES"});
  ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;
  EXPECT_NE(built.output.find("2 updated, 1 new, 1 obsolete, 2 unchanged"), std::string::npos) << built.output;

  const RunResult listed = qlbuild({"--list", "UPDATE.EXE"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.errorOutput;
  for (const char* line : {"update    APP.EXE", "update    DOC\\MANUAL.TXT", "new file  DATA\\NEW.DAT",
                           "obsolete  DOC\\OLD.TXT", "backup folder OLDFILES", "no confirmation"}) {
    EXPECT_NE(listed.output.find(line), std::string::npos) << line << "\n" << listed.output;
  }

  const RunResult test = apply("APP", "", {"-t"});
  ASSERT_EQ(test.exitStatus, 0) << test.output;
  expectTree("V1", installed("APP", "OLDFILES"), "a test run changed the tree");

  const RunResult applied = apply("APP");
  ASSERT_EQ(applied.exitStatus, 0) << applied.output;
  expectTree("V2", installed("APP", "OLDFILES"));
  EXPECT_EQ(testsupport::readFile(dir / "APP/OLDFILES/DOC/OLD.TXT"), bytesOf("dropped"));
  EXPECT_TRUE(fs::exists(dir / "APP/OLDFILES/APP.EXE"));
  struct stat info {};
  ASSERT_EQ(stat((dir / "APP/APP.EXE").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, kStamp);
  EXPECT_TRUE(fs::is_empty(dir / "TMP"));
}

// A patch that is mostly one new file (BIG.DAT, 300,000 bytes of deflate
// data), for the damaged-patch cases: V1, V2 and APP laid out, UPDATE.EXE
// built, and its bytes in `clean`.
void QlbuildE2E::buildMostlyNewFilePatch(Bytes& clean) {
  writeTree("V1", {{"APP.EXE", program(1)}});
  writeTree("V2", {{"APP.EXE", program(1)}, {"BIG.DAT", program(5, 300000)}});
  writeTree("APP", {{"APP.EXE", program(1)}});
  ASSERT_EQ(build({"--old", "V1", "--new", "V2"}).exitStatus, 0);
  clean = testsupport::readFile(dir / "UPDATE.EXE");
}

// Runs `patch` as UPDATE.EXE on APP: it must stop with message 1, a
// corrupted patch, and leave APP as V1. The run, for more checks.
RunResult QlbuildE2E::expectCorrupted(const Bytes& patch, const std::string& label) {
  testsupport::writeFile(dir / "UPDATE.EXE", patch);
  fs::permissions(dir / "UPDATE.EXE", fs::perms::owner_all);
  const RunResult run = apply("APP");
  EXPECT_EQ(run.exitStatus, 1) << label << "\n" << run.output;
  EXPECT_NE(run.output.find("Error, patch is corrupted!"), std::string::npos) << run.output;
  expectTree("V1", installed("APP"), label);
  return run;
}

// The case the integrity record exists for: a patch that is mostly one new
// file, damaged in that file's deflate data. Without a checksum over new
// files it would install wrong content and say SUCCESS; it stops with
// message 1 before the introduction and leaves the tree alone.
TEST_F(QlbuildE2E, DamagedNewFileDataFailsBeforeTheIntroduction) {
  Bytes clean;
  ASSERT_NO_FATAL_FAILURE(buildMostlyNewFilePatch(clean));
  std::mt19937 random(7);
  for (int round = 0; round < 6; ++round) {
    Bytes damaged = clean;
    // Somewhere in the middle of the patch data, far from header and trailer.
    const size_t at = clean.size() - 1000 - random() % 200000;
    damaged[at] ^= static_cast<uint8_t>(1u << (random() % 8));
    const RunResult run = expectCorrupted(damaged, "byte " + std::to_string(at));
    EXPECT_EQ(run.output.find("Sample update"), std::string::npos) << "introduction shown:\n" << run.output;
    EXPECT_TRUE(fs::is_empty(dir / "TMP"));
  }
}

// A download that stopped early: the patch is cut by more than the 4 KB in
// which a moved tail record is looked for, down to just behind its header.
// It is still told as a corrupted patch of ours (1), never as something
// that is no patch (13).
TEST_F(QlbuildE2E, PatchCutByMoreThanTheSearchSpanIsCorrupted) {
  Bytes clean;
  ASSERT_NO_FATAL_FAILURE(buildMostlyNewFilePatch(clean));
  const size_t payloadLength = builder::readU32(clean, clean.size() - 8);
  const size_t header = clean.size() - payloadLength;
  for (const size_t cut : {size_t{4200}, size_t{20000}, clean.size() - header - 100}) {
    expectCorrupted(Bytes(clean.begin(), clean.end() - static_cast<long>(cut)), "cut by " + std::to_string(cut));
  }
}

// Mode and, as root, owner and group of every file the patch replaces,
// after an update, a rollback and a re-run; a new file gets its execute
// bits from the patch.
TEST_F(QlbuildE2E, ModesAndOwnersSurviveUpdateRollbackAndRerun) {
  QL_SKIP_UNDER_WINE("Unix modes and owners: Windows files have neither, and Wine keeps none");
  const Files old = {{"APP.EXE", program(1)}, {"PRIV.DAT", manual(1)}, {"GROUP.DAT", manual(3)},
                     {"ZZZ.DAT", manual(5)}};
  const Files fresh = {{"APP.EXE", program(2)}, {"PRIV.DAT", manual(2)}, {"GROUP.DAT", manual(4)},
                       {"ZZZ.DAT", manual(6)}, {"NEW.SH", "#!/bin/sh\necho new\n"}};
  writeTree("V1", old);
  writeTree("V2", fresh);
  ASSERT_EQ(chmod((dir / "V2/NEW.SH").c_str(), 0755), 0);
  ASSERT_EQ(build({"--old", "V1", "--new", "V2"}).exitStatus, 0);
  writeTree("APP", old);
  const bool root = geteuid() == 0;
  const std::map<std::string, mode_t> modes = {{"APP.EXE", 0755}, {"PRIV.DAT", 0600}, {"GROUP.DAT", 0640}};
  for (const auto& [name, mode] : modes) {
    ASSERT_EQ(chmod((dir / "APP" / name).c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(chown((dir / "APP" / name).c_str(), 4321, 4322), 0);
    }
  }
  const auto expectKept = [&](const std::string& when) {
    for (const auto& [name, mode] : modes) {
      struct stat info {};
      ASSERT_EQ(stat((dir / "APP" / name).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, mode) << name << " " << when;
      if (root) {
        EXPECT_EQ(info.st_uid, 4321u) << name << " " << when;
        EXPECT_EQ(info.st_gid, 4322u) << name << " " << when;
      }
    }
  };

  // ZZZ.DAT, the last record, cannot be backed up (a directory stands where
  // its older copy would go): the apply pass fails and the rollback puts
  // back the rest.
  fs::create_directories(dir / "APP/BACKUP/ZZZ.DAT");
  const RunResult failed = apply("APP");
  ASSERT_EQ(failed.exitStatus, 7) << failed.output;
  EXPECT_EQ(testsupport::readFile(dir / "APP/APP.EXE"), bytesOf(program(1)));
  expectKept("after a rollback");

  fs::remove(dir / "APP/BACKUP/ZZZ.DAT");
  fs::remove(dir / "APP/NEW.SH");
  const RunResult applied = apply("APP");
  ASSERT_EQ(applied.exitStatus, 0) << applied.output;
  EXPECT_EQ(testsupport::readFile(dir / "APP/APP.EXE"), bytesOf(program(2)));
  expectKept("after an update");
  struct stat info {};
  ASSERT_EQ(stat((dir / "APP/NEW.SH").c_str(), &info), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask) << "a new file has the execute bits of the new tree";

  ASSERT_EQ(chmod((dir / "APP/NEW.SH").c_str(), 0750), 0);
  const RunResult rerun = apply("APP");
  ASSERT_EQ(rerun.exitStatus, 0) << rerun.output;
  expectKept("after a re-run");
  ASSERT_EQ(stat((dir / "APP/NEW.SH").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u) << "a new file staged again keeps the mode of the one it replaces";
}

// Each codec, with and without --best: the harder packing is no larger,
// --list names the codec, and the applier reads every one of them. Without
// --codec a container this small gets whichever codec packs it smaller, and
// with LZMA whichever literal coding does.
TEST_F(QlbuildE2E, EachCodecPacksNoLargerWithBestAndApplies) {
  const Files old = {{"APP.EXE", program(1)}, {"MANUAL.TXT", manual(1)}};
  const Files fresh = {{"APP.EXE", program(2)}, {"MANUAL.TXT", manual(2)}, {"NEW.TXT", manual(3)}};
  writeTree("V1", old);
  writeTree("V2", fresh);
  struct CodecCase {
    std::vector<std::string> option;
    const char* listed;
  };
  for (const CodecCase& c : {CodecCase{{}, "Codec: "},
                             CodecCase{{"--codec", "lzma"}, "Codec: lzma (lc "},
                             CodecCase{{"--codec", "deflate"}, "Codec: deflate, 1 part"}}) {
    std::vector<std::string> args = {"--old", "V1", "--new", "V2"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    ASSERT_EQ(build(args).exitStatus, 0);
    const uintmax_t plain = fs::file_size(dir / "UPDATE.EXE");
    const RunResult listed = qlbuild({"--list", "UPDATE.EXE"});
    EXPECT_NE(listed.output.find(c.listed), std::string::npos) << listed.output;
    args.push_back("--best");
    const RunResult best = build(args);
    ASSERT_EQ(best.exitStatus, 0) << best.errorOutput;
    EXPECT_LE(fs::file_size(dir / "UPDATE.EXE"), plain) << c.listed;
    fs::remove_all(dir / "APP");
    writeTree("APP", old);
    const RunResult applied = apply("APP");
    ASSERT_EQ(applied.exitStatus, 0) << applied.output;
    expectTree("V2", installed("APP"), c.listed);
  }
}

// One patch however many jobs build it and whatever memory they are given:
// a tree of small files built side by side and one file large enough to be
// matched in parts on several threads (past 8 MiB) give the same bytes with
// one job and with several, with the files and the payload's parts built
// one at a time (1 MiB) or side by side, and the patch applies.
TEST_F(QlbuildE2E, PatchIsTheSameForAnyNumberOfJobs) {
  const std::string large = program(1, (9u << 20) + 12345);
  std::string larger = program(2, (9u << 20) + 12345);
  larger.insert(5u << 20, manual(4));
  Files old = {{"BIG.DAT", large}}, fresh = {{"BIG.DAT", larger}};
  for (int i = 0; i < 6; ++i) {
    const std::string name = "LIB" + std::to_string(i) + ".DLL";
    old[name] = program(1, 30000 + 1000 * static_cast<size_t>(i));
    fresh[name] = program(3, 30000 + 1000 * static_cast<size_t>(i));
  }
  writeTree("V1", old);
  writeTree("V2", fresh);
  writeTree("APP", old);
  struct RunCase {
    std::vector<std::string> options;
  };
  Bytes first;
  for (const RunCase& c : {RunCase{{"--jobs", "1", "--memory", "200"}}, RunCase{{"--jobs", "13", "--memory", "200"}},
                           RunCase{{"--jobs", "13", "--memory", "1"}}, RunCase{{"--jobs", "4"}}}) {
    std::vector<std::string> args = {"--old", "V1", "--new", "V2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult built = build(args);
    ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;
    const Bytes patch = testsupport::readFile(dir / "UPDATE.EXE");
    if (first.empty()) {
      first = patch;
    } else {
      EXPECT_TRUE(patch == first) << testing::PrintToString(c.options) << " made another patch";
    }
  }
  EXPECT_LT(listing().payloadLength, 40000u);
  const RunResult applied = apply("APP");
  ASSERT_EQ(applied.exitStatus, 0) << applied.output;
  expectTree("V2", installed("APP"));
}

// Users of each earlier version end up with the very same new tree: files
// changed in every version, one added in the middle version, one removed.
TEST_F(QlbuildE2E, ThreeVersionChainBringsEveryOldVersionUpToDate) {
  writeTree("V1", {{"APP.EXE", program(1)}, {"MANUAL.TXT", manual(1)}, {"GONE.DAT", "v1"}});
  writeTree("V2", {{"APP.EXE", program(2)}, {"MANUAL.TXT", manual(1)}, {"GONE.DAT", "v2"}, {"PLUG.DLL", program(7, 900)}});
  writeTree("V3", {{"APP.EXE", program(3)}, {"MANUAL.TXT", manual(3)}, {"PLUG.DLL", program(8, 900)}});
  const RunResult built = build({"--old", "V1", "--old", "V2", "--new", "V3"});
  ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;

  const qlbuild::PatchListing patch = listing();
  ASSERT_EQ(patch.roots.size(), 1u);
  const auto& app = record(patch, "APP.EXE");
  ASSERT_EQ(app.candidates.size(), 2u) << "one candidate per distinct earlier version";
  EXPECT_EQ(app.candidates[0].entry.sourceSize, program(1).size());
  EXPECT_EQ(record(patch, "MANUAL.TXT").candidates.size(), 1u) << "one earlier content";
  EXPECT_EQ(record(patch, "PLUG.DLL").kind, 2) << "missing from V1, so stored whole";
  EXPECT_EQ(record(patch, "GONE.DAT").kind, 3);

  for (const char* version : {"V1", "V2"}) {
    fs::remove_all(dir / "APP");
    fs::copy(dir / version, dir / "APP", fs::copy_options::recursive);
    const RunResult applied = apply("APP");
    ASSERT_EQ(applied.exitStatus, 0) << version << "\n" << applied.output;
    expectTree("V3", installed("APP"), version);
  }
}

// A real installation on a host with long names: the patch is downloaded
// into a folder of long names and started by its full path against an
// installation reached through "..", with long names inside the patch and a
// temporary directory with a blank in its name. The builder says that DOS
// could not take such a patch; the applier on POSIX takes it as it is.
TEST_F(QlbuildE2E, LongNamesAndParentDirectoriesOnAHostWithLongNames) {
  const Files old = {{"program/soffice.bin", program(1)}, {"readmes/README_en-US.txt", manual(1)},
                     {"readmes/release-notes-7.4.0.txt", "old notes"}, {"LICENSE", "MPL"}};
  const Files fresh = {{"program/soffice.bin", program(2)}, {"readmes/README_en-US.txt", manual(2)},
                       {"share/registry/extensions.xcd", "<xcd/>"}, {"LICENSE", "MPL"}};
  writeTree("releases/libreoffice-7.4.0", old);
  writeTree("releases/libreoffice-7.4.1", fresh);
  writeTree("opt/libreoffice7.4", old);
  const fs::path downloads = dir / "home/someone/Downloads/libreoffice-update";
  fs::create_directories(downloads);
  fs::create_directories(dir / "var/temporary files");
  testsupport::writeFile(dir / "COMMENT.TXT", "Sample update\n");

  const RunResult built = qlbuild({"--old", "releases/libreoffice-7.4.0", "--new", "releases/libreoffice-7.4.1",
                                   "--backup-folder", "Replaced files", "--comment", "COMMENT.TXT",
                                   "--no-confirmation", "-o", (downloads / "UPDATE.EXE").string()});
  ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;
  // A patch for POSIX says nothing of DOS's 8.3 rule, which it never meets.
  EXPECT_EQ(built.errorOutput.find("8.3"), std::string::npos) << built.errorOutput;

  testsupport::RunRequest request;
  request.program = (downloads / "UPDATE.EXE").string();
  request.argv0 = request.program;  // the own path has long components too
  request.args = {"../../../../opt/libreoffice7.4"};
  request.cwd = downloads;
  request.envAdditions = {{"TMP", (dir / "var/temporary files").string()}, {"LC_ALL", "C"}};
  const RunResult applied = testsupport::runProcess(request);
  ASSERT_EQ(applied.exitStatus, 0) << applied.output;
  EXPECT_NE(applied.output.find("Ok, patch file applied with SUCCESS!"), std::string::npos) << applied.output;
  for (const char* refusal : {"Unfortunatly", "Sorry, patch contains", "Usage:"}) {
    EXPECT_EQ(applied.output.find(refusal), std::string::npos) << refusal << "\n" << applied.output;
  }
  expectTree("releases/libreoffice-7.4.1", installed("opt/libreoffice7.4", "Replaced files"));
  EXPECT_EQ(testsupport::readFile(dir / "opt/libreoffice7.4/Replaced files/program/soffice.bin"),
            bytesOf(program(1)));
  EXPECT_TRUE(fs::is_empty(dir / "var/temporary files"));
}

// An optional file the user changed is left alone with a warning, a quiet
// optional one without; the rest of the patch still goes in.
TEST_F(QlbuildE2E, OptionalFilesThatDoNotMatchAreSkipped) {
  writeTree("V1", {{"APP.EXE", program(1)}, {"HELP/MAIN.HLP", manual(1)}, {"TIPS.DAT", manual(4)}});
  writeTree("V2", {{"APP.EXE", program(2)}, {"HELP/MAIN.HLP", manual(2)}, {"TIPS.DAT", manual(5)}});
  writeTree("APP", {{"APP.EXE", program(1)}, {"HELP/MAIN.HLP", "edited by the user"}, {"TIPS.DAT", "edited"}});
  const RunResult built = build({"--old", "V1", "--new", "V2", "--optional", "*.HLP", "--quiet-optional", "TIPS.*"});
  ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;

  const RunResult applied = apply("APP");
  ASSERT_EQ(applied.exitStatus, 0) << applied.output;
  EXPECT_EQ(testsupport::readFile(dir / "APP/APP.EXE"), testsupport::readFile(dir / "V2/APP.EXE"));
  EXPECT_EQ(testsupport::readFile(dir / "APP/HELP/MAIN.HLP"), bytesOf("edited by the user"));
  const auto warning = applied.output.find("Warning, cannot create new file");
  ASSERT_NE(warning, std::string::npos) << applied.output;
  EXPECT_EQ(applied.output.find("Warning, cannot create new file", warning + 1), std::string::npos)
      << "the quiet optional file warned too:\n" << applied.output;
}

// Texts go in as code page 437 (ü is 0x81) and the applier shows them as
// Latin-1 (ü is 0xFC); with a comment and no --no-confirmation it asks.
TEST_F(QlbuildE2E, TextsWithNonAsciiLettersReachTheUser) {
  writeTree("V1", {{"APP.EXE", program(1)}});
  writeTree("V2", {{"APP.EXE", program(2)}});
  writeTree("APP", {{"APP.EXE", program(1)}});
  testsupport::writeFile(dir / "NOTICE.TXT", "Büro Software\nZweite Zeile\n");
  testsupport::writeFile(dir / "COMMENT.TXT", "Grüße\n");
  const RunResult built = qlbuild({"--old", "V1", "--new", "V2", "--notice", "NOTICE.TXT", "--comment",
                                   "COMMENT.TXT", "-o", "UPDATE.EXE"});
  ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;

  const qlbuild::PatchListing patch = listing();
  const std::string text(patch.text.begin(), patch.text.end());
  EXPECT_EQ(text, std::string("B\x81ro Software") + '\0' + "Zweite Zeile" + '\0');
  EXPECT_EQ(std::string(patch.comment.begin(), patch.comment.end()), "Gr\x81\xE1" "e\r");
  EXPECT_NE(qlbuild({"--list", "UPDATE.EXE"}).output.find("| Grüße"), std::string::npos);

  const RunResult declined = apply("APP", "n");
  EXPECT_EQ(declined.exitStatus, 26) << declined.output;
  const RunResult applied = apply("APP", "y");
  ASSERT_EQ(applied.exitStatus, 0) << applied.output;
  // In the C locale; the Windows build writes UTF-8 in every locale.
  const bool utf8 = testsupport::applierUnderWine();
  EXPECT_NE(applied.output.find(utf8 ? "B\xC3\xBCro Software" : "B\xFCro Software"), std::string::npos)
      << applied.output;
  EXPECT_NE(applied.output.find(utf8 ? "Gr\xC3\xBC\xC3\x9F" "e" : "Gr\xFC\xDF" "e"), std::string::npos)
      << applied.output;
  EXPECT_EQ(testsupport::readFile(dir / "APP/APP.EXE"), testsupport::readFile(dir / "V2/APP.EXE"));
}

// Bad input: a clear error, exit status 3 (2 for an unusable backup folder
// name), and no output file.
TEST_F(QlbuildE2E, BadInputWritesNoPatch) {
  QL_SKIP_UNDER_WINE("runs qlbuild alone, no applier");
  writeTree("V1", {{"APP.EXE", program(1)}});
  writeTree("V2", {{"APP.EXE", program(2)}});
  writeTree("BADNAME", {{"..\\EVIL.TXT", "escape"}});
  writeTree("BIG", {{"APP.EXE", program(2)}});
  testsupport::writeFile(dir / "BIG/HUGE.DAT", "");  // made sparse below
  ASSERT_EQ(truncate((dir / "BIG/HUGE.DAT").c_str(), off_t{1} << 31), 0);
  testsupport::writeFile(dir / "EURO.TXT", "costs 5 €\n");
  writeTree("INBACKUP", {{"APP.EXE", program(2)}, {"backup/X.TXT", "in the way"}});
  writeTree("ONTHEWAY", {{"APP.EXE", program(2)}, {"OLD", "a file where the folder goes"}});
  fs::create_directories(dir / "EMPTYDIR/BACKUP");
  writeTree("EMPTYDIR", {{"APP.EXE", program(2)}});
  writeTree("DIRV1", {{"APP.EXE", program(1)}, {"X/A.TXT", "in a directory"}});
  writeTree("DIRV2", {{"APP.EXE", program(2)}, {"X", "now a file"}});
  writeTree("LINKV2", {{"APP.EXE", program(2)}});
  fs::create_symlink("APP.EXE", dir / "LINKV2/X");
  writeTree("DIRLINKV2", {{"APP.EXE", program(2)}, {"Y/A.TXT", "elsewhere"}});
  fs::create_directory_symlink("Y", dir / "DIRLINKV2/X");

  struct {
    std::vector<std::string> args;
    const char* message;
  } const cases[] = {
      {{"--old", "MISSING", "--new", "V2"}, "MISSING"},
      {{"--old", "V1", "--new", "BADNAME"}, "unsafe name"},
      {{"--old", "V1", "--new", "BIG"}, "2 GiB"},
      {{"--old", "V1", "--new", "V2", "--comment", "EURO.TXT"}, "code page 437"},
      {{"--old", "V1", "--new", "V2", "--backup-folder", "..\\UP"}, "backup folder"},
      {{"--old", "V1", "--new", "V2", "--backup-folder", "."}, "backup folder"},
      {{"--old", "V1", "--new", "V2", "--backup-folder", ""}, "backup folder"},
      {{"--old", "V1", "--new", "V2", "--backup-folder", "OLD\\."}, "backup folder"},
      {{"--old", "V1", "--new", "INBACKUP"}, "collides with the backup folder"},
      {{"--old", "V1", "--new", "ONTHEWAY", "--backup-folder", "OLD\\V1"}, "collides with the backup folder"},
      {{"--old", "V1", "--new", "EMPTYDIR"}, "collides with the backup folder"},
      {{"--old", "DIRV1", "--new", "DIRV2"}, "is a directory in the old tree and a file in the new one"},
      {{"--old", "DIRV2", "--new", "DIRV1"}, "is a file in the old tree and a directory in the new one"},
      {{"--old", "DIRV2", "--new", "LINKV2"}, "is a file in the old tree and a symbolic link in the new one"},
      {{"--old", "DIRV1", "--new", "DIRLINKV2"}, "is a directory in the old tree and a symbolic link in the new one"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "UPDATE.EXE"});
    const RunResult result = qlbuild(args);
    EXPECT_EQ(result.exitStatus, std::string(c.message) == "backup folder" ? 2 : 3) << c.message;
    EXPECT_NE(result.errorOutput.find(c.message), std::string::npos) << result.errorOutput;
    EXPECT_FALSE(fs::exists(dir / "UPDATE.EXE")) << c.message;
  }
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".qlbuild", 0), std::string::npos) << "temp file left";
  }
}

// What each --target takes of a tree's names, as qlbuild tells it: names
// that differ only in case are one file on DOS and Windows, a DOS path
// passes 127 characters, a name Windows reads as a device, a pattern or a
// shorter name, a control character that could forge the applier's output
// (also behind a "\\", which is refused too). A refusal writes no patch; a
// warning lets it be written; only a DOS patch hears of the 8.3 rule.
TEST_F(QlbuildE2E, NamesATargetCannotTakeAreRefusedOrWarnedAbout) {
  QL_SKIP_UNDER_WINE("runs qlbuild alone, no applier");
  writeTree("V1", {{"A.TXT", program(1)}});
  writeTree("CASE", {{"A.TXT", program(2)}, {"readme.txt", "a"}, {"README.TXT", "b"}});
  writeTree("DEEP", {{"A.TXT", program(2)}, {std::string(60, 'D') + "/" + std::string(60, 'E') + "/F.TXT", "f"}});
  writeTree("CTRL", {{"A.TXT", program(2)}, {"EVIL\x1b[2J.TXT", "e"}});
  writeTree("SLASHCTRL", {{"A.TXT", program(2)}, {"X\\\x1b[2J\nFAKE: patch written", "e"}});
  writeTree("LONG", {{"A.TXT", program(2)}, {"Long Name.text", "l"}});
  const std::pair<const char*, const char*> windowsNames[] = {{"CON", "CON"}, {"AUX", "DIR/aux.txt"},
      {"QUESTION", "x?y"}, {"PIPE", "p|q"}, {"LESS", "a<b"}, {"STAR", "e*f"}, {"TRAIL", "trail. "}};
  for (const auto& [tree, name] : windowsNames) writeTree(tree, {{"A.TXT", program(2)}, {name, "w"}});
  // make check builds neither the DOS nor the Windows stub; make test has both.
  const bool windowsStub = fs::exists(fs::path(QL_SOURCE_DIR) / "build-win/qlpatch.exe");
  const bool dosStub = fs::exists(fs::path(QL_SOURCE_DIR) / "build-dos/QLPATCH.EXE");
  struct {
    const char* tree;
    const char* target;
    bool refused;
    const char* says;
  } const cases[] = {
      {"CASE", "posix", false, "\"README.TXT\" and \"readme.txt\" are one file on DOS"},
      {"CASE", "dos", true, "\"README.TXT\" and \"readme.txt\" differ only in case: they are one file on DOS"},
      {"CASE", "windows", true, "differ only in case: they are one file on Windows"},
      {"DEEP", "dos", true, "characters, DOS takes at most 127"},
      {"DEEP", "dos", true, "characters, DOS takes at most 127"},
      {"LONG", "dos", false, "\"Long Name.text\" breaks the DOS 8.3 rule"},
      {"LONG", "posix", false, ""},
      {"LONG", "windows", false, ""},
      {"CTRL", "posix", true, "name \"EVIL\\x1B[2J.TXT\" holds a control character"},
      // The control character is told before the "\\" in the name.
      {"SLASHCTRL", "posix", true, "name \"X\\\\x1B[2J\\x0AFAKE: patch written\" holds a control character"},
      {"CON", "windows", true, "name \"CON\" cannot be held by Windows: it is a device name"},
      {"AUX", "windows", true, "\"aux.txt\" is a device name"},
      {"QUESTION", "windows", true, "\"x?y\" cannot be held by Windows: it holds one of < > : \" | ? *"},
      {"PIPE", "windows", true, "\"p|q\" cannot be held by Windows: it holds one of"},
      {"LESS", "windows", true, "\"a<b\" cannot be held by Windows: it holds one of"},
      {"STAR", "windows", true, "\"e*f\" cannot be held by Windows: it holds one of"},
      {"TRAIL", "windows", true, "\"trail. \" cannot be held by Windows: it ends in a dot or a space"},
      {"TRAIL", "posix", false, ""},
  };
  for (const auto& c : cases) {
    if (std::string(c.target) == "windows" && !windowsStub) continue;
    if (std::string(c.target) == "dos" && !dosStub) continue;
    fs::remove(dir / "UPDATE.EXE");
    const RunResult result = qlbuild({"--old", "V1", "--new", c.tree, "-o", "UPDATE.EXE", "--target", c.target});
    const std::string label = std::string(c.tree) + " " + c.target;
    EXPECT_EQ(result.exitStatus, c.refused ? 3 : 0) << label << "\n" << result.errorOutput;
    EXPECT_EQ(fs::exists(dir / "UPDATE.EXE"), !c.refused) << label;
    if (*c.says == '\0') {
      EXPECT_EQ(result.errorOutput, "") << label;
    } else {
      EXPECT_NE(result.errorOutput.find(c.says), std::string::npos) << label << "\n" << result.errorOutput;
    }
    EXPECT_EQ(result.errorOutput.find('\x1b'), std::string::npos) << label << ": a raw control byte";
    EXPECT_LE(std::count(result.errorOutput.begin(), result.errorOutput.end(), '\n'), 1) << label;
  }
}

// FIFOs, sockets and device nodes cannot be carried: each is skipped with
// a warning that says what it is and where it stands, and the patch of the
// regular files is written.
TEST_F(QlbuildE2E, SpecialFilesAreSkippedByName) {
  QL_SKIP_UNDER_WINE("runs qlbuild alone, no applier");
  writeTree("V1", {{"A.TXT", program(1)}});
  writeTree("V2", {{"A.TXT", program(2)}});
  ASSERT_EQ(::mkfifo((dir / "V2/PIPE").c_str(), 0644), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = (dir / "V2/SOCK").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(listener);
  // Device nodes need the right to make them (root, as CI runs).
  const bool device = ::mknod((dir / "V2/NULL").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;

  const RunResult result = qlbuild({"--old", "V1", "--new", "V2", "-o", "UPDATE.EXE"});
  EXPECT_EQ(result.exitStatus, 0) << result.errorOutput;
  std::vector<std::string> expected = {"skipping FIFO V2/PIPE", "skipping socket V2/SOCK"};
  if (device) expected.push_back("skipping device node V2/NULL");
  for (const std::string& warning : expected) {
    EXPECT_NE(result.errorOutput.find("qlbuild: warning: " + warning), std::string::npos)
        << warning << "\n" << result.errorOutput;
  }
  EXPECT_EQ(listing().roots.at(0).records.size(), 1u);
}

// More records than the applier can journal: refused at build time
// rather than failing on the user's machine after minutes of staging.
TEST_F(QlbuildE2E, MoreRecordsThanTheApplierJournalsAreRefused) {
  fs::create_directories(dir / "MANY");
  fs::create_directories(dir / "NONE");
  for (int i = 0; i <= 65536; ++i) {
    const int fd = ::open((dir / "MANY" / ("F" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const RunResult result = qlbuild({"--old", "MANY", "--new", "NONE", "-o", "UPDATE.EXE"});
  EXPECT_NE(result.exitStatus, 0);
  EXPECT_NE(result.errorOutput.find("more than the applier can journal"), std::string::npos) << result.errorOutput;
  EXPECT_FALSE(fs::exists(dir / "UPDATE.EXE"));
}

// An existing output is only replaced with --force.
TEST_F(QlbuildE2E, ExistingOutputNeedsForce) {
  QL_SKIP_UNDER_WINE("runs qlbuild alone, no applier");
  writeTree("V1", {{"APP.EXE", program(1)}});
  writeTree("V2", {{"APP.EXE", program(2)}});
  testsupport::writeFile(dir / "UPDATE.EXE", "keep me");
  const std::vector<std::string> args = {"--old", "V1", "--new", "V2", "-o", "UPDATE.EXE"};
  const RunResult refused = qlbuild(args);
  EXPECT_EQ(refused.exitStatus, 4) << "the patch cannot be written";
  EXPECT_NE(refused.errorOutput.find("--force"), std::string::npos) << refused.errorOutput;
  EXPECT_EQ(testsupport::readFile(dir / "UPDATE.EXE"), bytesOf("keep me"));

  std::vector<std::string> forced = args;
  forced.push_back("--force");
  ASSERT_EQ(qlbuild(forced).exitStatus, 0);
  EXPECT_EQ(listing().roots.at(0).records.size(), 1u);
  EXPECT_EQ(fs::status(dir / "UPDATE.EXE").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// With QLBUILD_STAGE_TIMES set, a build prints the stage table with each
// stage's peak of memory and the run's, and a build that fails still ends
// with its own status and error line, not an abort.
TEST_F(QlbuildE2E, StageTableShowsMemoryAndFailuresStillEndCleanly) {
  QL_SKIP_UNDER_WINE("runs qlbuild alone, no applier");
  writeTree("V1", {{"APP.EXE", program(1)}});
  writeTree("V2", {{"APP.EXE", program(2)}});
  struct StageCase {
    const char* old;
    int status;
    std::vector<const char*> said;
  };
  for (const StageCase& c : {StageCase{"V1", 0, {"peak MiB", "packing", "whole run"}},
                             StageCase{"MISSING", 3, {"qlbuild: error: "}}}) {
    testsupport::RunRequest request;
    request.program = QL_BUILDER_PATH;
    request.args = {"--old", c.old, "--new", "V2", "-o", "UPDATE.EXE", "--force", "--no-confirmation"};
    request.cwd = dir.path();
    request.envAdditions = {{"QLBUILD_STAGE_TIMES", "1"}};
    const RunResult run = testsupport::runProcess(request);
    EXPECT_EQ(run.terminatingSignal, 0) << c.old;
    EXPECT_EQ(run.exitStatus, c.status) << c.old << run.errorOutput;
    for (const char* text : c.said) EXPECT_NE(run.errorOutput.find(text), std::string::npos) << c.old << run.errorOutput;
  }
}

}  // namespace
}  // namespace ql
