// qlbuild for release pipelines, end to end: release archives made in the
// test (tar.xz, zip, a Debian package) as input trees, --exclude, the JSON
// listing and the exit statuses, all through the real qlbuild program and
// real patch files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "qlbuild/patch_reader.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::TreeSnapshot;

constexpr std::time_t kStamp = 1600000000;  // an even second, DOS-representable

// Binary-looking content that differs a little from version to version.
std::string program(int version) {
  std::mt19937 random(7);
  std::string bytes(30000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (size_t i = 300; i < bytes.size(); i += 3000) bytes[i] = static_cast<char>('0' + version);
  return bytes;
}

struct TreeFile {
  std::string content;
  bool executable = false;
};
using Tree = std::map<std::string, TreeFile>;

// Two versions of a package with an update, a file that goes, two that
// come (one executable), an unchanged one, a log the package writes itself,
// an empty directory and a symbolic link.
const Tree kOld = {{"bin/app", {program(1), true}},     {"doc/README", {"read me 1\n"}},
                   {"doc/OLD.TXT", {"dropped in 1.1\n"}}, {"SAME.DAT", {"unchanged\n"}},
                   {"logs/run.log", {"log of 1.0\n"}}};
const Tree kNew = {{"bin/app", {program(2), true}},       {"bin/tool", {"#!/bin/sh\necho tool\n", true}},
                   {"doc/README", {"read me 1.1\n"}},     {"doc/NEW.TXT", {"new in 1.1\n"}},
                   {"SAME.DAT", {"unchanged\n"}},         {"logs/run.log", {"log of 1.1\n"}}};

class QlbuildArchiveE2E : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "TMP"); }

  void writeTree(const fs::path& root, const Tree& tree, bool withLink) {
    for (const auto& [name, file] : tree) {
      testsupport::writeFile(root / name, file.content);
      fs::permissions(root / name, file.executable ? fs::perms(0755) : fs::perms(0644));
      const timespec times[2] = {{kStamp, 0}, {kStamp, 0}};
      utimensat(AT_FDCWD, (root / name).c_str(), times, 0);
    }
    fs::create_directories(root / "empty");
    if (withLink) fs::create_symlink("app", root / "bin/app-link");
  }

  RunResult run(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd = {}) {
    testsupport::RunRequest request;
    request.program = program;
    request.args = args;
    request.cwd = cwd.empty() ? dir.path() : cwd;
    request.envAdditions = {{"TMP", (dir / "TMP").string()}, {"LC_ALL", "C"}};
    return testsupport::runProcess(request);
  }

  // A shell command in the scratch directory that must succeed.
  void sh(const std::string& command) {
    const RunResult result = run("/bin/sh", {"-c", command});
    ASSERT_EQ(result.exitStatus, 0) << command << "\n" << result.errorOutput;
  }

  RunResult qlbuild(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "-o") != args.end()) {
      args.insert(args.end(), {"--no-confirmation", "--force", "--stub", testsupport::stubPath()});
    }
    return run(QL_BUILDER_PATH, args);
  }

  // Runs the patch against a fresh copy of the old tree; returns that tree.
  fs::path applyToOld(const std::string& patch, const std::string& root) {
    writeTree(dir / root, kOld, false);
    const RunResult applied = run((dir / patch).string(), {root});
    EXPECT_EQ(applied.exitStatus, 0) << applied.output << applied.errorOutput;
    return dir / root;
  }

  TreeSnapshot installed(const fs::path& root) {
    TreeSnapshot tree = testsupport::snapshotTree(root);
    std::erase_if(tree, [](const auto& entry) { return entry.first.rfind("BACKUP/", 0) == 0; });
    return tree;
  }

  // The new tree as the applier leaves it: no link, which it does not carry.
  TreeSnapshot expectedNew() {
    writeTree(dir / "EXPECTED", kNew, false);
    return testsupport::snapshotTree(dir / "EXPECTED");
  }

  testsupport::ScratchDir dir;
};

struct ArchiveCase {
  const char* name;
  const char* pack;    // makes OLD.x from app-1.0 and NEW.x from app-1.1
  const char* unpack;  // unpacks them with their own tools into U1 and U2
  const char* tree;    // where the unpacked trees lie inside U1 and U2
  std::vector<std::string> options;
  const char* listed;  // what the build's listing says about the archive
};

const char kDebControl[] = "Package: app\nVersion: 1\nArchitecture: all\nMaintainer: a <a@b>\nDescription: d\n";

const ArchiveCase kArchiveCases[] = {
    {"TarXz", "tar -cJf OLD.x app-1.0 && tar -cJf NEW.x app-1.1",
     "mkdir U1 U2 && tar -xJf OLD.x -C U1 && tar -xJf NEW.x -C U2", "/app-", {}, "top directory \"app-1."},
    {"Zip", "zip -qry OLD.x app-1.0 && zip -qry NEW.x app-1.1",
     "unzip -q OLD.x -d U1 && unzip -q NEW.x -d U2", "/app-", {}, "top directory \"app-1."},
    {"Deb",
     "for v in 1.0 1.1; do mkdir -p deb-$v/DEBIAN deb-$v/usr/share && cp control deb-$v/DEBIAN/ && "
     "cp -a app-$v deb-$v/usr/share/app; done && "
     "dpkg-deb -Zxz --root-owner-group --build deb-1.0 OLD.x >/dev/null && "
     "dpkg-deb -Zxz --root-owner-group --build deb-1.1 NEW.x >/dev/null",
     "dpkg-deb -x OLD.x U1 && dpkg-deb -x NEW.x U2", "/usr/share/app", {"--prefix", "usr/share/app"},
     "the tree in \"usr/share/app\""},
};

void PrintTo(const ArchiveCase& c, std::ostream* os) { *os << c.name; }

class ArchiveFormats : public QlbuildArchiveE2E, public ::testing::WithParamInterface<ArchiveCase> {};

// A patch from two archives is byte for byte the patch from the trees the
// archives' own tools unpack them to, and brings the old tree up to the
// new one, execute bits included.
TEST_P(ArchiveFormats, PatchFromArchivesEqualsPatchFromUnpackedTreesAndApplies) {
  const ArchiveCase& c = GetParam();
  writeTree(dir / "app-1.0", kOld, false);
  writeTree(dir / "app-1.1", kNew, true);
  testsupport::writeFile(dir / "control", kDebControl);
  sh(c.pack);
  sh(c.unpack);
  std::vector<std::string> fromArchives = {"--old", "OLD.x", "--new", "NEW.x", "-o", "A.EXE"};
  fromArchives.insert(fromArchives.end(), c.options.begin(), c.options.end());
  const RunResult archives = qlbuild(fromArchives);
  ASSERT_EQ(archives.exitStatus, 0) << archives.errorOutput;
  EXPECT_NE(archives.output.find(c.listed), std::string::npos) << archives.output;
  EXPECT_NE(archives.errorOutput.find("skipping symbolic link"), std::string::npos) << archives.errorOutput;

  const std::string tree = c.tree;
  const std::string u1 = "U1" + (tree == "/app-" ? tree + "1.0" : tree);
  const std::string u2 = "U2" + (tree == "/app-" ? tree + "1.1" : tree);
  ASSERT_TRUE(fs::is_symlink(dir / u2 / "bin/app-link")) << "the unpacked tree holds the link too";
  const RunResult trees = qlbuild({"--old", u1, "--new", u2, "-o", "B.EXE"});
  ASSERT_EQ(trees.exitStatus, 0) << trees.errorOutput;
  EXPECT_EQ(testsupport::readFile(dir / "A.EXE"), testsupport::readFile(dir / "B.EXE"));

  const fs::path target = applyToOld("A.EXE", "INSTALLED");
  EXPECT_EQ(installed(target), expectedNew()) << testsupport::describeDifferences(expectedNew(), installed(target));
  EXPECT_EQ(fs::status(target / "bin/tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::status(target / "doc/NEW.TXT").permissions() & fs::perms::owner_exec, fs::perms::none);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveFormats, ::testing::ValuesIn(kArchiveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --exclude leaves a directory and a file of both trees alone: no record
// updates, creates or removes them, the summary counts them, and the
// applied tree keeps them as they were.
TEST_F(QlbuildArchiveE2E, ExcludedPathsAreNeitherUpdatedCreatedNorMadeObsolete) {
  writeTree(dir / "app-1.0", kOld, false);
  writeTree(dir / "app-1.1", kNew, false);
  testsupport::writeFile(dir / "app-1.1/cache/index.db", "made by the package");
  sh("tar -cJf OLD.tar.xz app-1.0 && tar -cJf NEW.tar.xz app-1.1");
  const RunResult built = qlbuild({"--old", "OLD.tar.xz", "--new", "NEW.tar.xz", "--exclude", "logs", "--exclude",
                                   "cache", "--exclude", "doc/OLD.TXT", "-o", "UPDATE.EXE"});
  ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;
  EXPECT_NE(built.output.find("2 updated, 2 new, 0 obsolete, 1 unchanged, 3 excluded"), std::string::npos)
      << built.output;
  const qlbuild::PatchListing patch = qlbuild::readPatch(dir / "UPDATE.EXE");
  for (const auto& record : patch.roots.at(0).records) {
    EXPECT_TRUE(record.name.rfind("logs", 0) != 0 && record.name.rfind("cache", 0) != 0 &&
                record.name != "doc\\OLD.TXT")
        << record.name;
  }
  const fs::path target = applyToOld("UPDATE.EXE", "INSTALLED");
  EXPECT_EQ(testsupport::readFile(target / "logs/run.log"), testsupport::readFile(dir / "app-1.0/logs/run.log"));
  EXPECT_TRUE(fs::exists(target / "doc/OLD.TXT"));
  EXPECT_FALSE(fs::exists(target / "cache"));
  EXPECT_EQ(testsupport::readFile(target / "bin/app"), testsupport::readFile(dir / "app-1.1/bin/app"));
}

// The JSON listing, parsed back, holds what the applier's reader finds in
// the patch: stub, codec, flags, texts and every record with its sizes,
// CRCs, stamp and candidates.
TEST_F(QlbuildArchiveE2E, JsonListingParsesBackToThePatchesContent) {
  writeTree(dir / "V1", kOld, false);
  writeTree(dir / "V2", kNew, false);
  testsupport::writeFile(dir / "NOTICE.TXT", "Grüße \"quoted\"\n");
  const RunResult built = qlbuild({"--old", "V1", "--new", "V2", "--notice", "NOTICE.TXT", "--optional", "README",
                                   "-o", "UPDATE.EXE"});
  ASSERT_EQ(built.exitStatus, 0) << built.errorOutput;
  const RunResult listed = run(QL_BUILDER_PATH, {"--list", "--json", "UPDATE.EXE"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.errorOutput;
  const nlohmann::json json = nlohmann::json::parse(listed.output);
  const qlbuild::PatchListing patch = qlbuild::readPatch(dir / "UPDATE.EXE");

  EXPECT_EQ(json["stub"]["kind"], "POSIX");
  EXPECT_EQ(json["stub"]["size"], fs::file_size(testsupport::stubPath()));
  EXPECT_EQ(json["codec"], patch.codec);
  EXPECT_EQ(json["codecParameters"], patch.codecParameters);
  EXPECT_EQ(json["flags"]["compressed"], true);
  EXPECT_EQ(json["flags"]["noConfirmation"], true);
  EXPECT_EQ(json["flags"]["integrityRecord"], true);
  EXPECT_EQ(json["notice"], "Grüße \"quoted\"\n");
  EXPECT_EQ(json["container"]["size"], patch.containerSize);
  const nlohmann::json& records = json["roots"].at(0)["records"];
  ASSERT_EQ(records.size(), patch.roots.at(0).records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const qlbuild::ListedRecord& record = patch.roots[0].records[i];
    const nlohmann::json& r = records[i];
    EXPECT_EQ(r["name"], record.name);
    EXPECT_EQ(r["kind"], record.kind == 1 ? "update" : record.kind == 2 ? "new file" : "obsolete") << record.name;
    if (record.kind == 3) continue;
    EXPECT_EQ(r["newSize"], record.newSize) << record.name;
    EXPECT_EQ(r["timeStamp"], record.newTimeStamp) << record.name;
    EXPECT_EQ(r["executeBits"], record.executeBits) << record.name;
    if (record.kind != 1) continue;
    EXPECT_EQ(r["newCrc"], record.newCrc) << record.name;
    EXPECT_EQ(r["optional"], record.name == "doc\\README") << record.name;
    ASSERT_EQ(r["candidates"].size(), record.candidates.size()) << record.name;
    EXPECT_EQ(r["candidates"][0]["sourceCrc"], record.candidates[0].entry.sourceCrc) << record.name;
    EXPECT_EQ(r["candidates"][0]["sourceSize"], record.candidates[0].entry.sourceSize) << record.name;
  }
  const auto app = std::find_if(records.begin(), records.end(),
                                [](const nlohmann::json& r) { return r["name"] == "bin\\app"; });
  ASSERT_NE(app, records.end());
  EXPECT_EQ((*app)["executeBits"], 0111);
}

// A name that is not UTF-8 (a host file name may be any bytes) still lists
// as JSON: U+FFFD for each stray byte, and all its bytes in "nameBytes".
TEST_F(QlbuildArchiveE2E, JsonListingOfANameThatIsNotUtf8) {
  writeTree(dir / "V1", kOld, false);
  writeTree(dir / "V2", kNew, false);
  testsupport::writeFile(dir / "V2/bad\xFFname", "x");
  ASSERT_EQ(qlbuild({"--old", "V1", "--new", "V2", "-o", "UPDATE.EXE"}).exitStatus, 0);
  const RunResult listed = run(QL_BUILDER_PATH, {"--list", "--json", "UPDATE.EXE"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.errorOutput;
  const nlohmann::json json = nlohmann::json::parse(listed.output);
  int found = 0;
  for (const nlohmann::json& record : json["roots"].at(0)["records"]) {
    if (!record.contains("nameBytes")) continue;
    ++found;
    EXPECT_EQ(record["name"], "bad\xEF\xBF\xBDname");
    EXPECT_EQ(record["nameBytes"], "626164ff6e616d65");
  }
  EXPECT_EQ(found, 1) << "only where the name is not UTF-8\n" << listed.output;
}

// Each failure has its own exit status and one line on standard error, and
// writes nothing: unsafe archive members, unreadable input, bad usage, an
// output that cannot be written.
TEST_F(QlbuildArchiveE2E, FailuresHaveTheirExitStatusAndOneLine) {
  writeTree(dir / "V1", kOld, false);
  writeTree(dir / "V2", kNew, false);
  testsupport::writeFile(dir / "EVIL.TXT", "escape");
  testsupport::writeFile(dir / "C:EVIL.TXT", "escape");
  testsupport::writeFile(dir / "NOTES.TXT", "not an archive");
  fs::create_directories(dir / "sub");
  sh("tar -cPf absolute.tar \"$PWD/EVIL.TXT\" && (cd sub && tar -cPf ../dotdot.tar ../EVIL.TXT) && "
     "tar --force-local -cf drive.tar C:EVIL.TXT && tar -cJf v2.tar.xz V2");
  struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } const cases[] = {
      {{"--old", "absolute.tar", "--new", "V2"}, 3, "unsafe name"},
      {{"--old", "dotdot.tar", "--new", "V2"}, 3, "unsafe name"},
      {{"--old", "drive.tar", "--new", "V2"}, 3, "unsafe name"},
      {{"--old", "NOTES.TXT", "--new", "V2"}, 3, "NOTES.TXT"},
      {{"--old", "MISSING.tar.xz", "--new", "V2"}, 3, "MISSING.tar.xz"},
      {{"--old", "V1", "--new", "v2.tar.xz", "--prefix", "nothing/here"}, 3, "nothing/here"},
      {{"--old", "V1", "--new", "V2", "--comment", "MISSING.TXT"}, 3, "MISSING.TXT"},
      {{"--old", "V1", "--new", "V2", "--bogus"}, 2, "--bogus"},
      {{"--old", "V1", "--new", "V2", "-o", "NO/SUCH/DIR/UPDATE.EXE"}, 4, "UPDATE.EXE"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.end(), {"-o", "UPDATE.EXE"});
    const RunResult result = run(QL_BUILDER_PATH, args);
    EXPECT_EQ(result.exitStatus, c.status) << c.message << ": " << result.errorOutput;
    EXPECT_NE(result.errorOutput.find(c.message), std::string::npos) << result.errorOutput;
    EXPECT_EQ(std::count(result.errorOutput.begin(), result.errorOutput.end(), '\n'), 1) << result.errorOutput;
    EXPECT_FALSE(fs::exists(dir / "UPDATE.EXE")) << c.message;
  }
  EXPECT_EQ(run(QL_BUILDER_PATH, {"--list", "NOTES.TXT"}).exitStatus, 3);
}

// A ustar header for a regular file `name` that declares `size` bytes.
std::string tarHeader(const std::string& name, uint64_t size) {
  std::string header(512, '\0');
  const auto field = [&](size_t at, const std::string& text) { header.replace(at, text.size(), text); };
  const auto octal = [](uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
    return std::string(text);
  };
  field(0, name);
  field(100, octal(0644, 7));
  field(108, octal(0, 7));
  field(116, octal(0, 7));
  field(124, octal(size, 11));
  field(136, octal(kStamp, 11));
  header[156] = '0';
  field(257, std::string("ustar\0", 6));
  field(263, "00");
  header.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  field(148, octal(sum, 6));
  header[154] = '\0';
  return header;
}

// An archive whose members declare more than a patch can hold, alone or
// together, is refused from its headers, before the member's data is
// spooled (here the archive does not even hold it); the spool goes too.
TEST_F(QlbuildArchiveE2E, DeclaredSizesPastWhatAPatchHoldsAreRefusedBeforeSpooling) {
  writeTree(dir / "V1", kOld, false);
  const std::string small = "small file" + std::string(1014, '.');
  const std::string together = tarHeader("app/SMALL.TXT", small.size()) + small + tarHeader("app/BIG.DAT", 0x7FFFFF00);
  testsupport::writeFile(dir / "together.tar", together);
  testsupport::writeFile(dir / "alone.tar", tarHeader("app/HUGE.DAT", uint64_t{3} << 30));
  fs::create_directories(dir / "SPOOL");
  struct {
    const char* archive;
    const char* message;
  } const cases[] = {
      {"together.tar", "more than a patch can hold (2147483647 bytes)"},
      {"alone.tar", "HUGE.DAT is 2 GiB or larger"},
  };
  for (const auto& c : cases) {
    testsupport::RunRequest request;
    request.program = QL_BUILDER_PATH;
    request.args = {"--old", "V1", "--new", c.archive, "-o", "UPDATE.EXE", "--stub", testsupport::stubPath()};
    request.cwd = dir.path();
    request.envAdditions = {{"TMPDIR", (dir / "SPOOL").string()}};
    const RunResult result = testsupport::runProcess(request);
    EXPECT_EQ(result.exitStatus, 3) << c.archive << ": " << result.errorOutput;
    EXPECT_NE(result.errorOutput.find(c.message), std::string::npos) << result.errorOutput;
    EXPECT_TRUE(fs::is_empty(dir / "SPOOL")) << c.archive << ": the spool was left";
    EXPECT_FALSE(fs::exists(dir / "UPDATE.EXE"));
  }
}

// A build that a signal ends while it spools an archive leaves no spool:
// the archive comes through a FIFO that stops in the middle of a member.
TEST_F(QlbuildArchiveE2E, ASignalDuringTheSpoolLeavesNothingBehind) {
  writeTree(dir / "V1", kOld, false);
  fs::create_directories(dir / "SPOOL");
  ASSERT_EQ(::mkfifo((dir / "NEW.tar").c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("TMPDIR", (dir / "SPOOL").c_str(), 1);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    const std::string stub = testsupport::stubPath();
    ::execl(QL_BUILDER_PATH, "qlbuild", "--old", "V1", "--new", "NEW.tar", "-o", "UPDATE.EXE", "--stub", stub.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const int fifo = ::open((dir / "NEW.tar").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  const std::string head = tarHeader("app/A.DAT", 1 << 20) + std::string(4096, 'a');
  ASSERT_EQ(::write(fifo, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // The member is being spooled once its file is there.
  const auto spooling = [&] {
    for (const auto& spool : fs::directory_iterator(dir / "SPOOL")) {
      if (!fs::is_empty(spool.path())) return true;
    }
    return false;
  };
  for (int wait = 0; wait < 2000 && !spooling(); ++wait) ::usleep(5000);
  EXPECT_TRUE(spooling());
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fifo);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(fs::is_empty(dir / "SPOOL")) << "the spool was left";
}

}  // namespace
}  // namespace ql
