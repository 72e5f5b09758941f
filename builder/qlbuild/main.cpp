// qlbuild: makes a self-applying patch from earlier versions of a package
// tree and its new version, or lists what a patch holds.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qlbuild/stage_times.h"
#include "qlbuild/build_error.h"
#include "qlbuild/patch_builder.h"
#include "qlbuild/patch_reader.h"
#include "qlbuild/progress_bar.h"
#include "qlbuild/shown_name.h"

namespace {

namespace fs = std::filesystem;
using namespace ql::qlbuild;

// Where an installed qlbuild keeps its stubs, relative to its own bin/.
constexpr const char* kInstalledStubs = "../lib/quillon";

// The directory of the running qlbuild; /proc/self/exe finds it wherever it lies.
fs::path selfDirectory() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

// One target's stub: its file name, the build directory it is made in,
// and what to say when it is nowhere.
struct StubTarget {
  const char* target;
  const char* fileName;
  const char* buildDirectory;  // searched for in every directory above qlbuild; null: none
  const char* missing;
};

constexpr StubTarget kStubTargets[] = {
    {"posix", "qlpatch", nullptr, "no POSIX stub found (build it with make, or name it with --stub)"},
    {"dos", "QLPATCH.EXE", "build-dos", "no DOS stub found (build it with make dos, or name it with --stub)"},
    {"windows", "qlpatch.exe", "build-win",
     "no Windows stub found (build it with make windows, or name it with --stub)"},
};

const StubTarget& stubTarget(const std::string& target) {
  for (const StubTarget& kind : kStubTargets) {
    if (target == kind.target) return kind;
  }
  return kStubTargets[0];
}

// The installed place comes first (lib/quillon beside qlbuild's bin/), so
// an installed qlbuild takes the stubs installed with it; then the file
// beside qlbuild, which is where a build tree has the POSIX stub; then, for
// the DOS and Windows stubs, their build directory beside any directory
// that holds qlbuild.
std::optional<fs::path> findStub(const StubTarget& kind) {
  const fs::path self = selfDirectory();
  std::error_code error;
  for (const fs::path& candidate : {self / kInstalledStubs / kind.fileName, self / kind.fileName}) {
    if (fs::is_regular_file(candidate, error)) return candidate.lexically_normal();
  }
  if (kind.buildDirectory == nullptr) return std::nullopt;
  for (fs::path at = self; !at.empty(); at = at.parent_path()) {
    const fs::path candidate = at / kind.buildDirectory / kind.fileName;
    if (fs::is_regular_file(candidate, error)) return candidate;
    if (at == at.root_path()) break;
  }
  return std::nullopt;
}

fs::path requireStub(const std::string& target) {
  const StubTarget& kind = stubTarget(target);
  if (const auto found = findStub(kind)) return *found;
  throw BuildError(kind.missing);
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
           "  qlbuild --old TREE [--old TREE ...] --new TREE -o FILE [options]\n"
           "  qlbuild --list [--json] FILE\n\n";
  }
  std::string make_group(std::string group, bool positional, std::vector<const CLI::Option*> options) const override {
    std::string text = group + ":\n";
    for (const CLI::Option* option : options) text += make_option(option, positional);
    return text;
  }
};

// What the command line asks besides the build's own options.
struct Command {
  std::string listPath;  // --list: show this patch instead of building
  bool json = false;     // --json: the listing as one JSON document
  std::string target;    // --target: whose stub to take
};

// Every option in one place, so --help documents all of them, in the groups
// a user thinks in. Files are not checked here: an input that is missing is
// told as unreadable input (exit status 3), not as a usage mistake.
void defineOptions(CLI::App& app, BuildOptions& options, Command& command) {
  app.description(
      "Makes a self-applying patch (the qlpatch stub with a payload behind it) that brings a package\n"
      "installed from any of the old trees up to the new tree. With --list, shows what a patch holds.\n"
      "A tree is a directory or a release archive: tar (plain, gzip, xz, bzip2, zstd), zip, or a\n"
      "Debian package (its data member).\n");
  app.formatter(std::make_shared<HelpFormatter>());

  const char* trees = "Input trees";
  takes(app.add_option("--old", options.oldInputs,
                       "an earlier version of the package tree (a directory or\nan archive); repeat, oldest first"),
        "DIR ...")
      ->group(trees);
  CLI::Option* fresh = takes(app.add_option("--new", options.newInput, "the new version of the package tree"), "DIR")
                           ->group(trees);
  takes(app.add_option("--prefix", options.archivePrefix,
                       "the tree inside every archive (default: the one top\ndirectory that holds everything, if any)"),
        "DIR")
      ->group(trees);
  takes(app.add_option("--exclude", options.excludeGlobs,
                       "paths of every tree to leave out of the patch: neither\nupdated, created nor made obsolete; "
                       "a directory\ntakes what it holds along; repeatable, globs as for\n--optional"),
        "GLOB ...")
      ->group(trees);

  const char* texts = "Texts (UTF-8 files, shown in code page 437, at most 1002 bytes each)";
  takes(app.add_option("--notice", options.noticeFile, "the creator's notice"), "FILE")->group(texts);
  takes(app.add_option("--comment", options.commentFile, "the comment shown before the user is asked to go on"),
        "FILE")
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
  takes(app.add_option("--codec", options.codec,
                       "the payload's codec: lzma (default for posix and windows)\nor deflate (default for dos, "
                       "which reads no other)"),
        "deflate|lzma")
      ->check(CLI::IsMember({"deflate", "lzma"}))
      ->group(written);
  app.add_flag("--best", options.best,
               "pack the payload harder (deflate: zopfli, some 20 to 100 times\nslower; lzma: the deeper search, "
               "a few times slower)")
      ->group(written);
  app.add_flag("!--no-code-transform", options.codeTransforms,
               "diff executables as opaque bytes, without predicting how\ntheir calls and addresses move")
      ->group(written);
  app.add_flag("!--no-code-filter", options.codeFilter,
               "store the new code of executables as it is, without turning\nits calls and addresses into the places they reach")
      ->group(written);
  CLI::Option* stub =
      takes(app.add_option("--stub", options.stub, "the applier stub to put in front\n(default: that of --target)"),
            "FILE")
          ->group(written);
  takes(app.add_option("--target", command.target,
                       "the system the patch runs on: posix (default), dos or\nwindows; the stub is taken from "
                       "lib/quillon beside\nqlbuild's directory, else from beside qlbuild, else\n"
                       "(dos, windows) from build-dos or build-win above it"),
        "dos|posix|windows")
      ->check(CLI::IsMember({"dos", "posix", "windows"}))
      ->excludes(stub)
      ->group(written);
  CLI::Option* list = takes(app.add_option("--list", command.listPath,
                                           "instead of building, print the stub, header flags, texts,\n"
                                           "roots and records of a patch file"),
                            "FILE")
                          ->excludes(fresh)
                          ->excludes(output)
                          ->group(written);
  app.add_flag("--json", command.json, "with --list: print the listing as one JSON document")
      ->needs(list)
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
            "alone;\nthe payload's encoders take it in turns beside the container\n(default: what the largest file "
            "takes alone)"),
        "MB")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
      ->group(resources);
  // Set again last, so that it is listed at the end of its group.
  app.set_help_flag();
  app.set_help_flag("-h,--help", "print this help and exit")->group(written);
}

// Fills `bytes` with the first `count` bytes of the file; false when it
// cannot be read or is shorter.
bool readFirstBytes(const fs::path& file, uint64_t count, std::vector<char>& bytes) {
  std::ifstream in(file, std::ios::binary);
  bytes.resize(count);
  return static_cast<bool>(in.read(bytes.data(), static_cast<std::streamsize>(count)));
}

// The stub a patch carries, named by the file qlbuild would take for a
// target when that file holds the very same bytes. The patch's bytes are
// read only once a stub file of the carried stub's size turns up, and then
// once for all targets.
std::string stubFileOf(const fs::path& patch, uint64_t stubSize) {
  std::vector<char> carried;
  bool carriedRead = false;
  for (const StubTarget& kind : kStubTargets) {
    const auto found = findStub(kind);
    std::error_code error;
    if (!found || fs::file_size(*found, error) != stubSize) continue;
    if (!carriedRead) {
      if (!readFirstBytes(patch, stubSize, carried)) return "";
      carriedRead = true;
    }
    std::vector<char> candidate;
    if (readFirstBytes(*found, stubSize, candidate) &&
        (stubSize == 0 || std::memcmp(carried.data(), candidate.data(), stubSize) == 0)) {
      return found->string();
    }
  }
  return "";
}

int listPatch(const Command& command) {
  PatchListing listing = readPatch(command.listPath);
  listing.stubFile = stubFileOf(command.listPath, listing.stubSize);
  if (command.json) {
    printListingJson(listing, std::cout);
  } else {
    printListing(listing, std::cout);
  }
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
  for (const std::string& line : s.inputs) std::printf("%s\n", line.c_str());
  std::printf("Stub: %s\n", options.stub.c_str());
  std::printf("Wrote %s: %zu updated, %zu new, %zu obsolete, %zu unchanged", options.output.c_str(), s.updates,
              s.newFiles, s.obsoletes, s.unchanged);
  if (!options.excludeGlobs.empty()) std::printf(", %zu excluded", s.excluded);
  std::printf("\n");
  std::printf("Patch %s (%llu bytes) = %.1f%% of the new tree's %s; stub %s\n", patch,
              static_cast<unsigned long long>(s.patchSize), ratio, tree, stub);
}

int build(BuildOptions& options, const std::string& target) {
  const auto start = std::chrono::steady_clock::now();
  const char* missing = options.newInput.empty()   ? (options.output.empty() ? "--new DIR and -o FILE" : "--new DIR")
                        : options.output.empty() ? "-o FILE"
                                                 : nullptr;
  if (missing != nullptr) {
    std::fprintf(stderr, "qlbuild: missing %s (see qlbuild --help)\n", missing);
    return kExitUsage;
  }
  if (options.stub.empty()) options.stub = requireStub(target);
  if (target == "dos") {
    options.target = TargetSystem::Dos;
    options.maxRecords = ql::kDosMaxRecords;
  }
  if (target == "windows") options.target = TargetSystem::Windows;
  const bool stageTimes = std::getenv("QLBUILD_STAGE_TIMES") != nullptr;
  if (stageTimes) startStageMemorySampler();
  ProgressBar bar(stderr);
  const WarnFn warn = [&](const std::string& text) {
    bar.clear();
    std::fprintf(stderr, "qlbuild: warning: %s\n", shownName(text).c_str());
  };
  const BuildSummary summary = buildPatch(options, warn, [&](size_t f, size_t ft, uint64_t b, uint64_t bt) {
    bar.update(f, ft, b, bt);
  });
  bar.clear();
  if (stageTimes) printStageTimes(stderr);
  printSummary(options, summary);
  if (isatty(STDOUT_FILENO)) printCost(start);
  return 0;
}

// Every buffer of 4 MiB or more gets pages of its own, which go back to the
// system when it is freed. Left to itself, glibc raises that threshold to
// the largest block freed so far, and the build's large, short-lived
// buffers (streams, plans, estimates' copies, each thread's in its own
// arena) then stay in the heaps after they are freed, adding up to a peak
// of memory several times what is in use at once. Smaller buffers stay in
// the heaps, and a heap gives back its free top only past 2 MiB: a tree's
// thousands of small files would otherwise map and unmap pages for each,
// on threads that wait for one another's mappings.
void giveLargeBlocksBack() {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

}  // namespace

// Exit status 0 on success; 1 for a delta or patch that fails its own
// check, 2 for a command-line mistake, 3 for input that cannot be read or
// is refused, 4 when the patch cannot be written. Every failure is one
// line on standard error, whatever the names it shows hold.
int main(int argc, char** argv) {
  giveLargeBlocksBack();
  CLI::App app{"", "qlbuild"};
  BuildOptions options;
  Command command;
  defineOptions(app, options, command);
  // "--list --json FILE" is the documented form, but CLI11 would take
  // --list as given no value there; --json goes last, where it means the
  // same and leaves FILE to --list.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::stable_partition(args.begin(), args.end(), [](const std::string& arg) { return arg != "--json"; });
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "qlbuild: %s (see qlbuild --help)\n", shownName(e.what()).c_str());
    return kExitUsage;
  }
  try {
    if (!command.listPath.empty()) return listPatch(command);
    return build(options, command.target);
  } catch (const BuildError& e) {
    std::fprintf(stderr, "qlbuild: error: %s\n", shownName(e.what()).c_str());
    return e.status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qlbuild: error: %s\n", shownName(e.what()).c_str());
    return kExitFailed;
  }
}
