// From old and new package trees to a verified self-applying patch: scans
// the trees, decides one record per changed file, encodes and verifies every
// delta, and writes the stub with the payload behind it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "format/container_writer.h"
#include "common/host_limits.h"
#include "qlbuild/name_rules.h"
#include "qlbuild/tree_scan.h"

namespace ql::qlbuild {

struct BuildOptions {
  // Directories or release archives (see input_tree.h).
  std::vector<std::filesystem::path> oldInputs;  // oldest first
  std::filesystem::path newInput;
  // The tree inside every archive input; unset: strip one top directory.
  std::optional<std::string> archivePrefix;
  // Paths of every tree the patch leaves alone, with the --optional globs' rules.
  std::vector<std::string> excludeGlobs;
  std::filesystem::path output;
  std::filesystem::path stub;
  std::optional<std::filesystem::path> noticeFile;
  std::optional<std::filesystem::path> commentFile;
  bool noConfirmation = false;
  std::string backupFolder = "BACKUP";
  std::vector<std::string> optionalGlobs;
  std::vector<std::string> quietOptionalGlobs;
  bool force = false;
  // The system the patch is for: what its applier takes of the names.
  TargetSystem target = TargetSystem::Posix;
  // The records the target's applier can journal (kDosMaxRecords on DOS).
  uint32_t maxRecords = kMaxRecords;
  bool best = false;  // the payload packed harder: smaller, many times slower
  // Executables diffed as code, through reference transforms, where the
  // target's applier reads them (not on DOS).
  bool codeTransforms = true;
  // With them, the new code of an executable's inserts filtered where that
  // packs smaller (engine/code_filter.h).
  bool codeFilter = true;
  std::string codec;  // the payload's codec, "deflate" or "lzma"; empty: by the stub
  // Files built at once, and threads per file (0: every core this process
  // may use); the patch is the same for any number.
  unsigned jobs = 0;
  // Bytes the files built at once may hold together, by a guess from their
  // sizes (0: what the largest file takes alone, at most half the machine's
  // memory); a file larger than that is built alone. The payload's LZMA
  // encoders run at once as many as fit beside the container in it (by
  // default also as many as fit in what the build held at its peak).
  uint64_t memoryBudget = 0;
};

struct BuildSummary {
  size_t updates = 0;
  size_t newFiles = 0;
  size_t obsoletes = 0;
  size_t unchanged = 0;
  size_t excluded = 0;  // distinct names of all trees left out by --exclude
  // One line per input, oldest first and the new tree last: what was read.
  std::vector<std::string> inputs;
  uint64_t newTreeSize = 0;
  // The bytes the files built at once were given together (see
  // BuildOptions::memoryBudget).
  uint64_t memoryBudget = 0;
  uint64_t stubSize = 0;
  uint64_t patchSize = 0;
};

// Called after every file with files and new-tree bytes done so far and
// in total, for a progress display.
using ProgressFn = std::function<void(size_t filesDone, size_t filesTotal, uint64_t bytesDone, uint64_t bytesTotal)>;

// Where warnings go (8.3 names, skipped files, unused globs).
using WarnFn = std::function<void(const std::string&)>;

// The records of one root, in the order they pack in (orderForPacking,
// file_records.h), for the given trees; `summary`
// receives the counts. Every delta is verified with the applier's decoder;
// a delta that fails verification throws BuildError. `lzmaPayload`: the
// records go into an LZMA payload, by which the encoder ranks its choices.
std::vector<builder::Record> buildRecords(const std::vector<ScannedTree>& oldTrees, const ScannedTree& newTree,
                                          const BuildOptions& options, BuildSummary& summary, const WarnFn& warn,
                                          const ProgressFn& progress = {}, bool lzmaPayload = false);

// The whole run. Nothing is written unless every input is good and every
// delta verified; the output appears at once, by rename, or not at all.
BuildSummary buildPatch(const BuildOptions& options, const WarnFn& warn, const ProgressFn& progress = {});

}  // namespace ql::qlbuild
