// qlbuild: makes a self-applying patch from earlier versions of a package
// tree and its new version, or lists what a patch holds.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "qlbuild/build_error.h"
#include "qlbuild/patch_builder.h"
#include "qlbuild/patch_reader.h"
#include "qlbuild/progress_bar.h"

namespace {

namespace fs = std::filesystem;
using namespace ql::qlbuild;

// The stub ships beside qlbuild; /proc/self/exe finds it wherever both lie.
fs::path defaultStub() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (error ? fs::path(".") : self.parent_path()) / "qlpatch";
}

// Every option in one place, so --help documents all of them.
void defineOptions(CLI::App& app, BuildOptions& options, std::string& listPath) {
  app.description(
      "Makes a self-applying patch (the qlpatch stub with a payload behind it) that brings a package\n"
      "installed from any of the old trees up to the new tree. With --list, shows what a patch holds.");
  app.add_option("--old", options.oldDirs, "an earlier version of the package tree; repeat, oldest first")
      ->check(CLI::ExistingDirectory);
  CLI::Option* fresh = app.add_option("--new", options.newDir, "the new version of the package tree")->check(CLI::ExistingDirectory);
  CLI::Option* output = app.add_option("-o,--output", options.output, "the patch file to write, e.g. UPDATE.EXE");
  app.add_option("--notice", options.noticeFile,
                 "UTF-8 file with the creator's notice (code page 437, at most 1002 bytes)")
      ->check(CLI::ExistingFile);
  app.add_option("--comment", options.commentFile,
                 "UTF-8 file with the comment shown before the user is asked to go on (code page 437, at most "
                 "1002 bytes)")
      ->check(CLI::ExistingFile);
  app.add_flag("--no-confirmation", options.noConfirmation, "show the comment but do not ask whether to go on");
  app.add_option("--backup-folder", options.backupFolder,
                 "folder in the target directory that keeps replaced files")
      ->capture_default_str();
  app.add_option("--optional", options.optionalGlobs,
                 "glob of updated files the software works without; the applier warns when it cannot update "
                 "them (repeatable; \"*.HLP\" matches in every folder, \"DOC/*\" one folder)");
  app.add_option("--quiet-optional", options.quietOptionalGlobs,
                 "like --optional, without the warning (repeatable)");
  app.add_option("--stub", options.stub, "the applier stub to put in front (default: qlpatch beside qlbuild)")
      ->check(CLI::ExistingFile);
  app.add_flag("--force", options.force, "replace an existing output file");
  app.add_option("--list", listPath, "print the header flags, texts, roots and records of a patch file and stop")
      ->check(CLI::ExistingFile)
      ->excludes(fresh)
      ->excludes(output);
}

int listPatch(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  printListing(readPatch(bytes), std::cout);
  return 0;
}

void printSummary(const BuildOptions& options, const BuildSummary& s) {
  char patch[32], tree[32], stub[32];
  formatSize(patch, sizeof patch, s.patchSize);
  formatSize(tree, sizeof tree, s.newTreeSize);
  formatSize(stub, sizeof stub, s.stubSize);
  const double ratio = s.newTreeSize > 0 ? 100.0 * static_cast<double>(s.patchSize) / s.newTreeSize : 0.0;
  std::printf("Wrote %s: %zu updated, %zu new, %zu obsolete, %zu unchanged\n", options.output.c_str(), s.updates,
              s.newFiles, s.obsoletes, s.unchanged);
  std::printf("Patch %s (%llu bytes) = %.1f%% of the new tree's %s; stub %s\n", patch,
              static_cast<unsigned long long>(s.patchSize), ratio, tree, stub);
}

int build(BuildOptions& options) {
  if (options.newDir.empty() || options.output.empty()) {
    std::fprintf(stderr, "qlbuild: --new and -o are required (see --help)\n");
    return 2;
  }
  if (options.stub.empty()) options.stub = defaultStub();
  ProgressBar bar(stderr);
  const WarnFn warn = [&](const std::string& text) {
    bar.clear();
    std::fprintf(stderr, "qlbuild: warning: %s\n", text.c_str());
  };
  const BuildSummary summary = buildPatch(options, warn, [&](size_t f, size_t ft, uint64_t b, uint64_t bt) {
    bar.update(f, ft, b, bt);
  });
  bar.clear();
  printSummary(options, summary);
  return 0;
}

}  // namespace

// Exit status 0 on success, 1 for bad input or an unverifiable patch, 2
// for a command-line mistake.
int main(int argc, char** argv) {
  CLI::App app{"qlbuild"};
  BuildOptions options;
  std::string listPath;
  defineOptions(app, options, listPath);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  try {
    return listPath.empty() ? build(options) : listPatch(listPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qlbuild: error: %s\n", e.what());
    return 1;
  }
}
