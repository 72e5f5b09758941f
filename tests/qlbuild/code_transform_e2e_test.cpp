// Executables diffed as code, end to end: two versions of a small C
// program, compiled here (gcc for the POSIX applier, MinGW for the Windows
// one under Wine), one of whose functions grows so that the code behind it
// moves. qlbuild makes the patch with and without the reference transform;
// the patch with it is smaller, says so in its listing, and applies byte
// for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/reference_transform.h"
#include "qlbuild/patch_reader.h"
#include "support/patch_file.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;

// Functions behind one that grows: every call from them to the grown one,
// and every address of a function behind it, changes. With `added`, one
// more function that calls all the others: code that matches nothing old.
std::string programSource(bool grown, bool added = false) {
  std::string text = "#include <stdio.h>\n#include <string.h>\nint table[512];\nconst char* names[64];\n";
  text += "__attribute__((noinline)) int grow(int n) {\n  int s = 0;\n";
  text += "  for (int i = 0; i < n; ++i) s += table[i & 511] * 3 + i;\n";
  if (grown) {
    text += "  for (int i = 0; i < n; ++i) { s ^= table[(i * 7) & 511] << 1; s += (int)strlen(\"grown\"); }\n";
    text += "  if (s == 12345) printf(\"rare %d\\n\", s);\n";
  }
  text += "  return s;\n}\n";
  for (int i = 0; i < 200; ++i) {
    const auto number = [](int value) { return std::to_string(value); };
    const std::string name = "f" + number(i);
    text += "__attribute__((noinline)) int " + name + "(int x) {\n  int s = x * " + number(i + 3) + ";\n";
    text += "  for (int k = 0; k < (x & 15); ++k) { s += table[(k * " + number(i + 1) + ") & 511] ^ (s >> " +
            number(i % 7 + 1) + "); table[(s + " + number(i) + ") & 511] = s - k; }\n";
    text += "  if (s % " + number(i + 2) + " == 1) s += (int)strlen(names[" + number(i % 64) + "] ? names[" +
            number(i % 64) + "] : \"" + name + "\");\n";
    text += "  return s + grow(x & 7) + " + (i > 0 ? "f" + number(i - 1) + "(x + " + number(i % 5) + ")" : "0") +
            ";\n}\n";
  }
  if (added) {
    text += "__attribute__((noinline)) int added(int x) {\n  int s = x;\n";
    for (int i = 0; i < 200; ++i) {
      text += "  s += f" + std::to_string(i) + "(s & " + std::to_string(i % 9 + 1) + ") ^ grow(s & " +
              std::to_string(i % 13 + 1) + ");\n";
    }
    text += "  return s;\n}\n";
  }
  text += std::string("int (*const entries[])(int) = {f0, f100, ") + (added ? "added" : "f150") + ", f199};\n";
  text += "int main(int argc, char** argv) { (void)argv; printf(\"%d\\n\", entries[argc & 3](argc)); return 0; }\n";
  return text;
}

class CodeTransformE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (compiler().empty()) GTEST_SKIP() << "no C compiler for the applier's system";
    for (const char* tree : {"OLD", "NEW", "TMP"}) fs::create_directories(dir / tree);
    compile(programSource(false), dir / "OLD" / programName());
    compile(programSource(true), dir / "NEW" / programName());
  }

  // gcc makes ELF programs for the POSIX applier; under Wine the patch is
  // for Windows, and MinGW makes PE programs.
  static std::string compiler() {
    const char* name = testsupport::applierUnderWine() ? "x86_64-w64-mingw32-gcc" : "gcc";
    return testsupport::onPath(name) ? name : "";
  }
  static std::string programName() { return testsupport::applierUnderWine() ? "PROG.EXE" : "prog"; }

  void compile(const std::string& source, const fs::path& output) {
    testsupport::writeFile(dir / "prog.c", source);
    const RunResult result =
        testsupport::runProcess("/usr/bin/env", {compiler(), "-O2", "-o", output.string(), "prog.c"}, dir.path());
    ASSERT_EQ(result.exitStatus, 0) << result.errorOutput;
  }

  RunResult qlbuild(std::vector<std::string> args) {
    if (testsupport::applierUnderWine()) args.insert(args.end(), {"--stub", testsupport::stubPath()});
    return testsupport::runProcess(QL_BUILDER_PATH, args, dir.path());
  }

  // Builds `name` from OLD to NEW; returns its size.
  uintmax_t build(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--old", "OLD", "--new", "NEW", "-o", name, "--force", "--no-confirmation"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult result = qlbuild(args);
    EXPECT_EQ(result.exitStatus, 0) << result.errorOutput;
    return fs::file_size(dir / name);
  }

  RunResult apply(const std::string& patch, const std::string& target) {
    testsupport::RunRequest request;
    request.program = (dir / patch).string();
    request.argv0 = "./" + patch;
    request.args = {target};
    request.cwd = dir.path();
    request.envAdditions = {{"TMP", (dir / "TMP").string()}, {"LC_ALL", "C"}};
    return testsupport::runProcess(request);
  }

  // Applies `patch` to a copy of OLD, which must then hold NEW's program.
  void expectAppliesByteForByte(const std::string& patch) {
    fs::copy(dir / "OLD", dir / "SITE", fs::copy_options::recursive);
    const RunResult run = apply(patch, "SITE");
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(testsupport::readFile(dir / "SITE" / programName()), testsupport::readFile(dir / "NEW" / programName()));
  }

  testsupport::ScratchDir dir;
};

TEST_F(CodeTransformE2E, PatchOfAProgramIsSmallerAsCodeAndAppliesByteForByte) {
  const uintmax_t asCode = build("CODE.EXE");
  const uintmax_t asBytes = build("BYTES.EXE", {"--no-code-transform"});
  EXPECT_LT(asCode, asBytes);

  const qlbuild::PatchListing listing = qlbuild::readPatch(dir / "CODE.EXE");
  const qlbuild::ListedTransform& transform = listing.roots.at(0).records.at(0).candidates.at(0).transform;
  EXPECT_EQ(transform.kind, testsupport::applierUnderWine() ? kExecutablePe32Plus : kExecutableElf64X86_64);
  EXPECT_GT(transform.references, 100u);
  EXPECT_EQ(qlbuild::readPatch(dir / "BYTES.EXE").roots.at(0).records.at(0).candidates.at(0).transform.kind, 0);
  const RunResult text = qlbuild({"--list", "CODE.EXE"});
  EXPECT_NE(text.output.find("references corrected"), std::string::npos) << text.output;
  const RunResult json = qlbuild({"--list", "CODE.EXE", "--json"});
  EXPECT_NE(json.output.find("\"referencesCorrected\""), std::string::npos) << json.output;

  expectAppliesByteForByte("CODE.EXE");
}

// A new function is code that matches nothing old: with its calls stored
// as the places they reach, the patch is smaller, and still applies byte
// for byte.
TEST_F(CodeTransformE2E, NewFunctionIsSmallerWithTheCodeFilterAndAppliesByteForByte) {
  compile(programSource(true, true), dir / "NEW" / programName());
  const uintmax_t filtered = build("FILTERED.EXE");
  const uintmax_t plain = build("PLAIN.EXE", {"--no-code-filter"});
  EXPECT_LT(filtered, plain);

  EXPECT_TRUE(qlbuild::readPatch(dir / "FILTERED.EXE").roots.at(0).records.at(0).candidates.at(0).transform.codeFilter);
  EXPECT_FALSE(qlbuild::readPatch(dir / "PLAIN.EXE").roots.at(0).records.at(0).candidates.at(0).transform.codeFilter);
  const RunResult text = qlbuild({"--list", "FILTERED.EXE"});
  EXPECT_NE(text.output.find("new code filtered"), std::string::npos) << text.output;
  const RunResult json = qlbuild({"--list", "FILTERED.EXE", "--json"});
  EXPECT_NE(json.output.find("\"codeFilter\": true"), std::string::npos) << json.output;

  expectAppliesByteForByte("FILTERED.EXE");
}

// The view's larger tables are the host's, not the stack's: a corrected
// source reads as well under a stack limit a quarter of the usual 8 MB.
TEST_F(CodeTransformE2E, AppliesUnderASmallStackLimit) {
  QL_SKIP_UNDER_WINE("the stack limit is a POSIX one");
  build("CODE.EXE");
  fs::copy(dir / "OLD", dir / "SITE", fs::copy_options::recursive);
  testsupport::RunRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", "ulimit -s 2048 && exec ./CODE.EXE SITE"};
  request.cwd = dir.path();
  request.envAdditions = {{"TMP", (dir / "TMP").string()}, {"LC_ALL", "C"}};
  const RunResult run = testsupport::runProcess(request);
  EXPECT_EQ(run.terminatingSignal, 0);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(testsupport::readFile(dir / "SITE" / programName()), testsupport::readFile(dir / "NEW" / programName()));
}

// Files that are no executables get exactly the patch they got before.
TEST_F(CodeTransformE2E, OtherFilesGetThePatchTheyGotWithoutTransforms) {
  QL_SKIP_UNDER_WINE("runs qlbuild alone, no applier");
  for (const char* tree : {"OLD", "NEW"}) fs::remove_all(dir / tree);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  testsupport::writeFile(dir / "OLD" / "NOTES.TXT", text);
  testsupport::writeFile(dir / "NEW" / "NOTES.TXT", text.substr(100) + "more\n");
  build("A.EXE");
  build("B.EXE", {"--no-code-transform"});
  EXPECT_EQ(testsupport::readFile(dir / "A.EXE"), testsupport::readFile(dir / "B.EXE"));
}

// The DOS applier has no room for the view: a patch for it carries none,
// nor a filter.
TEST_F(CodeTransformE2E, PatchForDosCarriesNoTransform) {
  QL_SKIP_UNDER_WINE("builds for DOS");
  if (!fs::exists(fs::path(QL_SOURCE_DIR) / "build-dos/QLPATCH.EXE")) GTEST_SKIP() << "no DOS stub (make dos)";
  build("DOS.EXE", {"--target", "dos"});
  const qlbuild::PatchListing listing = qlbuild::readPatch(dir / "DOS.EXE");
  EXPECT_EQ(listing.roots.at(0).records.at(0).candidates.at(0).transform.kind, 0);
}

}  // namespace
}  // namespace ql
