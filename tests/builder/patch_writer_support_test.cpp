// The end-to-end helpers: scratch directories, tree snapshots, the process
// runner and the patch file builder. Faults here would make end-to-end tests
// pass or fail for reasons that have nothing to do with the applier.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "format/bytes.h"
#include "format/payload_writer.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql::testsupport {
namespace {

namespace fs = std::filesystem;

TEST(PatchWriterSupport, ScratchDirIsShortAndRemovedWithItsContents) {
  fs::path kept;
  {
    ScratchDir dir;
    kept = dir.path();
    EXPECT_TRUE(fs::is_directory(kept));
    // Eight characters is the longest base name DOS allows, so the path stays usable in DOS form.
    for (const auto& component : kept) EXPECT_LE(component.string().size(), 8u) << kept;
    writeFile(dir / "SUB/DEEP/F.TXT", "x");
    writeFile(dir / "RO.TXT", "y");
    // Without write permission on a directory, an ordinary user cannot delete its entries, so the
    // removal has to get past this. The permissions are changed last because the files must be
    // written first.
    fs::permissions(dir / "SUB/DEEP", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(dir / "RO.TXT", fs::perms::owner_read);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(PatchWriterSupport, SnapshotListsFilesAndDirectoriesAndExplainsDifferences) {
  ScratchDir dir;
  writeFile(dir / "A.TXT", "alpha");
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // before it and be empty.
  writeFile(dir / "D/B.BIN", std::string("\0\1", 2));
  fs::create_directory(dir / "EMPTY");

  // Directories are listed with a trailing slash and no content, including D/, which exists only
  // because a file was written into it.
  TreeSnapshot expected = treeOf({{"A.TXT", "alpha"}, {"D/", ""}, {"D/B.BIN", std::string("\0\1", 2)}, {"EMPTY/", ""}});
  EXPECT_EQ(snapshotTree(dir.path()), expected);
  EXPECT_EQ(describeDifferences(expected, snapshotTree(dir.path())), "");

  // One change of each kind follows: other content, a file gone, and a new file that is reported
  // although it is empty.
  writeFile(dir / "A.TXT", "beta");
  fs::remove(dir / "D/B.BIN");
  writeFile(dir / "NEW.TXT", "");
  EXPECT_EQ(describeDifferences(expected, snapshotTree(dir.path())),
            "differs: A.TXT (5 bytes expected, 4 found)\nmissing: D/B.BIN\nunexpected: NEW.TXT\n");
  EXPECT_EQ(readFile(dir / "A.TXT"), (Bytes{'b', 'e', 't', 'a'}));
  EXPECT_THROW(readFile(dir / "NONE"), std::runtime_error);
}

TEST(PatchWriterSupport, RunProcessPassesEverythingAndCapturesTheResult) {
  ScratchDir dir;
  RunRequest request;
  request.program = "/bin/sh";
  // This differs from the program path on purpose: the script prints the first 9 bytes of its own
  // command line, exactly the length of PATCH.EXE. After -c and the script, sh takes "first" as $0
  // and "second" as $1.
  request.argv0 = "PATCH.EXE";
  request.args = {"-c",
                  "head -c 9 /proc/$$/cmdline; echo \" $0 $1 $QL_A ${QL_GONE-unset}\"; pwd; "
                  "read line; echo \"got $line\"; "
                  "read more || echo eof; echo err >&2; exit 26",
                  "first", "second"};
  request.cwd = dir.path();
  request.envAdditions = {{"QL_A", "added"}};
  request.envRemovals = {"QL_GONE"};
  // There is one line for the first read. The second read gets to print eof only if the child's
  // input is closed after these bytes.
  request.stdinBytes = "y\n";
  // The variable must exist in the parent, or the child would print "unset" even if removals were
  // ignored.
  setenv("QL_GONE", "present", 1);
  const RunResult result = runProcess(request);
  unsetenv("QL_GONE");

  EXPECT_EQ(result.exitStatus, 26);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.terminatingSignal, 0);
  // The path is made canonical because pwd may print the directory with symbolic links resolved.
  EXPECT_EQ(result.output, "PATCH.EXE first second added unset\n" + fs::canonical(dir.path()).string() + "\ngot y\neof\n");
  EXPECT_EQ(result.errorOutput, "err\n");
}

TEST(PatchWriterSupport, RunProcessKillsAChildThatOutlivesItsTimeout) {
  RunRequest request;
  request.program = "/bin/sh";
  // With exec the shell becomes the sleep, so the kill hits the sleeping process itself and leaves
  // no grandchild behind.
  request.args = {"-c", "exec sleep 600"};
  request.timeout = std::chrono::milliseconds(200);
  const RunResult result = runProcess(request);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.terminatingSignal, SIGKILL);
  // A child ended by a signal has no exit status, which is reported as -1.
  EXPECT_EQ(result.exitStatus, -1);

  // A program that cannot be started shows up as status 127, as in a shell, and not as an
  // exception.
  EXPECT_EQ(runProcess("/nonexistent/program", {}).exitStatus, 127);
}

TEST(PatchWriterSupport, PatchFileIsTheStubWithThePayloadBehindIt) {
  ScratchDir dir;
  builder::ContainerModel model;
  model.text = builder::bytesOf("Notice");
  model.roots.push_back(builder::Root{});
  const fs::path path = buildPatchFile(dir.path(), "PATCH.EXE", model);

  const Bytes stub = readStub();
  const Bytes file = readFile(path);
  ASSERT_GT(stub.size(), 0u);
  // This has to stop the test on failure, since std::equal below takes no end for the file and
  // would read past a shorter one.
  ASSERT_EQ(file.size(), stub.size() + builder::buildPayload(model).size());
  EXPECT_TRUE(std::equal(stub.begin(), stub.end(), file.begin()));
  EXPECT_EQ(file.size() - builder::readU32(file, file.size() - 8), stub.size());
  // The mode is 0755: the patch must be executable to be run as a program.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

}  // namespace
}  // namespace ql::testsupport
