// qlbuild: makes a self-applying patch from earlier versions of a package
// tree and its new version, or lists what a patch holds.
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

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

// The value an option takes, as --help shows it: a plain name instead of
// CLI11's type and check tags, which mean nothing to a user.
CLI::Option* takes(CLI::Option* option, const std::string& value) {
  return option->option_text(value);
}

// CLI11's help with the two ways to call qlbuild as its usage and one blank
// line between the option groups.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return "Usage:\n"
           "  qlbuild --old DIR [--old DIR ...] --new DIR -o FILE [options]\n"
           "  qlbuild --list FILE\n\n";
  }
  std::string make_group(std::string group, bool positional, std::vector<const CLI::Option*> options) const override {
    std::string text = group + ":\n";
    for (const CLI::Option* option : options) text += make_option(option, positional);
    return text;
  }
};

// The DOS stub, QLPATCH.EXE, is built into build-dos beside the build
// directory that holds qlbuild (or lies beside qlbuild itself).
fs::path defaultDosStub() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  for (fs::path at = error ? fs::current_path() : self.parent_path(); !at.empty(); at = at.parent_path()) {
    for (const fs::path& candidate : {at / "QLPATCH.EXE", at / "build-dos" / "QLPATCH.EXE"}) {
      if (fs::exists(candidate)) return candidate;
    }
    if (at == at.root_path()) break;
  }
  throw BuildError("no DOS stub found (build it with make dos, or name it with --stub)");
}

// The Windows stub, qlpatch.exe, is built into build-win (make windows)
// beside the build directory that holds qlbuild (or lies beside qlbuild).
fs::path defaultWindowsStub() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  for (fs::path at = error ? fs::current_path() : self.parent_path(); !at.empty(); at = at.parent_path()) {
    for (const fs::path& candidate : {at / "qlpatch.exe", at / "build-win" / "qlpatch.exe"}) {
      if (fs::exists(candidate)) return candidate;
    }
    if (at == at.root_path()) break;
  }
  throw BuildError("no Windows stub found (build it with make windows, or name it with --stub)");
}

// Every option in one place, so --help documents all of them, in the groups
// a user thinks in.
void defineOptions(CLI::App& app, BuildOptions& options, std::string& listPath, std::string& target) {
  app.description(
      "Makes a self-applying patch (the qlpatch stub with a payload behind it) that brings a package\n"
      "installed from any of the old trees up to the new tree. With --list, shows what a patch holds.\n");
  app.formatter(std::make_shared<HelpFormatter>());

  const char* trees = "Input trees";
  takes(app.add_option("--old", options.oldDirs, "an earlier version of the package tree;\nrepeat, oldest first"),
        "DIR ...")
      ->check(CLI::ExistingDirectory)
      ->group(trees);
  CLI::Option* fresh = takes(app.add_option("--new", options.newDir, "the new version of the package tree"), "DIR")
                           ->check(CLI::ExistingDirectory)
                           ->group(trees);

  const char* texts = "Texts (UTF-8 files, shown in code page 437, at most 1002 bytes each)";
  takes(app.add_option("--notice", options.noticeFile, "the creator's notice"), "FILE")
      ->check(CLI::ExistingFile)
      ->group(texts);
  takes(app.add_option("--comment", options.commentFile, "the comment shown before the user is asked to go on"),
        "FILE")
      ->check(CLI::ExistingFile)
      ->group(texts);

  const char* behaviour = "Behaviour of the patch";
  app.add_flag("--no-confirmation", options.noConfirmation, "show the comment but do not ask whether to go on")
      ->group(behaviour);
  takes(app.add_option("--backup-folder", options.backupFolder,
                       "folder in the target directory that keeps replaced files\n(default: " +
                           options.backupFolder + ")"),
        "NAME")
      ->group(behaviour);
  takes(app.add_option("--optional", options.optionalGlobs,
                       "updated files the software works without: the applier warns\n"
                       "when it cannot update them; repeatable (\"*.HLP\" matches in\n"
                       "every folder, \"DOC/*\" in one folder)"),
        "GLOB ...")
      ->group(behaviour);
  takes(app.add_option("--quiet-optional", options.quietOptionalGlobs,
                       "like --optional, without the warning; repeatable"),
        "GLOB ...")
      ->group(behaviour);

  const char* written = "Output";
  CLI::Option* output =
      takes(app.add_option("-o,--output", options.output, "the patch file to write, e.g. UPDATE.EXE"), "FILE")
          ->group(written);
  app.add_flag("--force", options.force, "replace an existing output file")->group(written);
  app.add_flag("--best", options.best,
               "compress the payload with zopfli: a few per cent smaller,\nsome 20 to 100 times slower")
      ->group(written);
  CLI::Option* stub =
      takes(app.add_option("--stub", options.stub, "the applier stub to put in front\n(default: qlpatch beside qlbuild)"),
            "FILE")
          ->check(CLI::ExistingFile)
          ->group(written);
  takes(app.add_option("--target", target,
                       "the system the patch runs on: posix (qlpatch beside\nqlbuild), dos (build-dos/QLPATCH.EXE) "
                       "or\nwindows (build-win/qlpatch.exe)"),
        "dos|posix|windows")
      ->check(CLI::IsMember({"dos", "posix", "windows"}))
      ->excludes(stub)
      ->group(written);
  takes(app.add_option("--list", listPath,
                       "instead of building, print the header flags, texts, roots and\n"
                       "records of a patch file"),
        "FILE")
      ->check(CLI::ExistingFile)
      ->excludes(fresh)
      ->excludes(output)
      ->group(written);
  const char* resources = "Resources (the patch is the same whatever they are)";
  takes(app.add_option("--jobs", options.jobs,
                       "files built at once, and threads for one large file\n(default: every core qlbuild may use)"),
        "N")
      ->check(CLI::PositiveNumber)
      ->group(resources);
  takes(app.add_option_function<uint64_t>(
            "--memory", [&options](uint64_t megabytes) { options.memoryBudget = megabytes << 20; },
            "memory the files built at once may take together, by a\nguess from their sizes; a larger file is built "
            "alone\n(default: half the machine's memory)"),
        "MB")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
      ->group(resources);
  // Set again last, so that it is listed at the end of its group.
  app.set_help_flag();
  app.set_help_flag("-h,--help", "print this help and exit")->group(written);
}

int listPatch(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  printListing(readPatch(bytes), std::cout);
  return 0;
}

// The time since `start` and the peak resident memory of the run, for a
// user at a terminal who wants to know what a build costs.
void printCost(std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  char peak[32];
  formatSize(peak, sizeof peak, static_cast<uint64_t>(usage.ru_maxrss) * 1024);
  std::printf("Took %.1f s, peak memory %s\n", seconds, peak);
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
  const auto start = std::chrono::steady_clock::now();
  const char* missing = options.newDir.empty()   ? (options.output.empty() ? "--new DIR and -o FILE" : "--new DIR")
                        : options.output.empty() ? "-o FILE"
                                                 : nullptr;
  if (missing != nullptr) {
    std::fprintf(stderr, "qlbuild: missing %s (see qlbuild --help)\n", missing);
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
  if (isatty(STDOUT_FILENO)) printCost(start);
  return 0;
}

}  // namespace

// Exit status 0 on success, 1 for bad input or an unverifiable patch, 2
// for a command-line mistake.
int main(int argc, char** argv) {
  CLI::App app{"", "qlbuild"};
  BuildOptions options;
  std::string listPath;
  std::string target;
  defineOptions(app, options, listPath, target);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  try {
    if (target == "dos") {
      options.stub = defaultDosStub().string();
      options.maxRecords = 8192;  // the DOS applier's journal fits its data segment
    }
    if (target == "windows") options.stub = defaultWindowsStub().string();
    return listPath.empty() ? build(options) : listPatch(listPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qlbuild: error: %s\n", e.what());
    return 1;
  }
}
