#include "qlbuild/patch_builder.h"

#include <malloc.h>

#include <algorithm>

#include "format/payload_writer.h"
#include "qlbuild/build_error.h"
#include "qlbuild/build_schedule.h"
#include "qlbuild/executor.h"
#include "qlbuild/file_bytes.h"
#include "qlbuild/file_records.h"
#include "qlbuild/input_tree.h"
#include "qlbuild/intro_text.h"
#include "qlbuild/memory_use.h"
#include "qlbuild/path_globs.h"
#include "qlbuild/patch_output.h"
#include "qlbuild/payload_packer.h"
#include "qlbuild/stage_times.h"
#include "qlbuild/tree_checks.h"

namespace ql::qlbuild {

namespace fs = std::filesystem;
using builder::Bytes;

namespace {

// Marks the update records the globs select; a glob that selects nothing
// is probably a typing mistake, so it is warned about.
void markOptional(std::vector<builder::Record>& records, const std::vector<std::string>& globs, uint16_t flags,
                  const WarnFn& warn) {
  for (const std::string& glob : globs) {
    bool used = false;
    for (builder::Record& record : records) {
      auto* update = std::get_if<builder::UpdateRecord>(&record);
      if (update == nullptr || !globSelects(glob, update->fileName)) continue;
      update->updateFlags |= flags;
      used = true;
    }
    if (!used) warn("\"" + glob + "\" selects no updated file");
  }
}

// A missing text file is bad input like any other.
Bytes introText(const std::optional<fs::path>& file, IntroKind kind) {
  if (!file) return {};
  const Bytes raw = readFileBytes(*file);
  try {
    return encodeIntroText(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), kind);
  } catch (const IntroTextError& e) {
    throw BuildError(file->string() + ": " + e.what());
  }
}

// The execute bits of each record's file in the new tree, in record order,
// for the applier to give a file that replaces none.
Bytes executeBitsOf(const std::vector<builder::Record>& records, const ScannedTree& newTree) {
  Bytes bits;
  for (const builder::Record& record : records) {
    uint8_t value = 0;
    std::visit(
        [&](const auto& r) {
          if constexpr (requires { r.fileName; }) {
            const auto found = newTree.find(r.fileName);
            if (found != newTree.end()) value = found->second.executeBits;
          }
        },
        record);
    bits.push_back(value);
  }
  return bits;
}

// Every input, the old ones first, with the lines the build's listing
// gives them and their warnings in that order. Directories are walked side
// by side: each entry costs a few system calls, which on a tree of many
// small files is much of a short build. Archives share the spool, so
// inputs are read one after another where any is one.
std::vector<InputTree> readTrees(const BuildOptions& options, ArchiveSpool& spool, std::vector<std::string>& warnings,
                                 BuildSummary& summary) {
  std::vector<fs::path> inputs = options.oldInputs;
  inputs.push_back(options.newInput);
  std::vector<InputTree> trees(inputs.size());
  std::vector<std::vector<std::string>> warningsOf(inputs.size());
  const auto read = [&](size_t k) { trees[k] = readInputTree(inputs[k], options.archivePrefix, spool, warningsOf[k]); };
  if (std::none_of(inputs.begin(), inputs.end(), isArchiveInput)) {
    forEachParallel(inputs.size(), static_cast<unsigned>(inputs.size()), read);
  } else {
    for (size_t k = 0; k < inputs.size(); ++k) read(k);
  }
  for (size_t k = 0; k < inputs.size(); ++k) {
    summary.inputs.push_back((k < options.oldInputs.size() ? "Old: " : "New: ") + inputs[k].string() + " (" +
                             trees[k].description + "), " + std::to_string(trees[k].files.size()) + " files");
    warnings.insert(warnings.end(), warningsOf[k].begin(), warningsOf[k].end());
  }
  return trees;
}

// The applier journals every record it places; a patch with more than it
// can journal would fail on the user's machine.
BuildError tooManyRecords(size_t count, const BuildOptions& options) {
  return BuildError("the trees need at least " + std::to_string(count) +
                    " records, more than the applier can journal (" + std::to_string(options.maxRecords) + ")");
}

// Once the container is serialised it holds every record's bytes; the
// model keeps the names, which the read-back check compares, and lets the
// streams go before the payload's encoders take their memory.
void releaseRecordBytes(builder::ContainerModel& model) {
  for (builder::Root& root : model.roots) {
    for (builder::Record& record : root.records) {
      if (auto* update = std::get_if<builder::UpdateRecord>(&record)) {
        for (builder::SourceCandidate& candidate : update->candidates) candidate.streams = {};
      } else if (auto* fresh = std::get_if<builder::NewFileRecord>(&record)) {
        Bytes().swap(fresh->data);
      }
    }
  }
}

// The heaps of the threads that built the records keep much of what they
// freed (buffers under the mmap threshold, between blocks still in use);
// the payload's encoders come on top of that, so the heaps give it back
// first: on a medium file it is more than the encoders themselves take.
void giveFreedMemoryBack() { malloc_trim(0); }

// What the payload's encoders may take together: the files' budget less
// the container, which stays beside them, and by default at least what the
// build held at its peak beyond what it holds now, so that packing on every
// core raises the peak only where the files took less than their budget.
uint64_t encoderMemory(const BuildOptions& options, const BuildSummary& summary, size_t containerBytes) {
  const uint64_t budget = summary.memoryBudget > containerBytes ? summary.memoryBudget - containerBytes : 0;
  if (options.memoryBudget > 0) return std::max<uint64_t>(budget, 1);
  const uint64_t peak = peakResidentBytes(), now = residentBytes();
  return std::max<uint64_t>({budget, peak > now ? peak - now : 0, 1});
}

}  // namespace

std::vector<builder::Record> buildRecords(const std::vector<ScannedTree>& oldTrees, const ScannedTree& newTree,
                                          const BuildOptions& options, BuildSummary& summary, const WarnFn& warn,
                                          const ProgressFn& progress, bool lzmaPayload) {
  std::vector<FileVersions> names = collectNames(oldTrees, newTree);
  // The DOS applier has no room for the reference view.
  for (FileVersions& versions : names) {
    versions.codeTransforms = options.codeTransforms && options.target != TargetSystem::Dos;
    versions.codeFilter = options.codeFilter;
  }
  for (const auto& [name, file] : newTree) summary.newTreeSize += file.size;
  std::vector<std::optional<builder::Record>> found(names.size());
  buildInParallel(names, options, lzmaPayload ? EstimateCodec::Lzma : EstimateCodec::Deflate, summary, found,
                  progress);
  std::vector<builder::Record> records;
  for (std::optional<builder::Record>& record : found) {
    if (record) records.push_back(std::move(*record));
  }
  orderForPacking(records);
  markOptional(records, options.optionalGlobs, kUpdateOptional, warn);
  markOptional(records, options.quietOptionalGlobs, kUpdateOptional | kUpdateQuietOptional, warn);
  return records;
}

// Every check that needs no encoding runs first, so bad input fails fast.
BuildSummary buildPatch(const BuildOptions& options, const WarnFn& warn, const ProgressFn& progress) {
  setExecutorThreads(options.jobs);
  if (!options.force && fs::exists(options.output)) {
    throw BuildError(options.output.string() + " exists; use --force to replace it", kExitWriteFailed);
  }
  checkBackupFolder(options.backupFolder, options.target, warn);
  builder::ContainerModel model;
  model.text = introText(options.noticeFile, IntroKind::Notice);
  model.comment = introText(options.commentFile, IntroKind::Comment);
  const Bytes stub = readFileBytes(options.stub);

  BuildSummary summary;
  std::vector<std::string> scanWarnings;
  ArchiveSpool spool;
  std::vector<InputTree> oldInputs = readTrees(options, spool, scanWarnings, summary);
  InputTree newInput = std::move(oldInputs.back());
  oldInputs.pop_back();
  // The backup folder stands in the installed tree whatever is excluded.
  checkBackupCollision(options.backupFolder, newInput.files, newInput.shape);
  summary.excluded = excludePaths(options.excludeGlobs, oldInputs, newInput);
  std::vector<ScannedTree> oldTrees;
  for (InputTree& input : oldInputs) {
    checkKindChanges(input.files, input.shape, newInput.files, newInput.shape);
    oldTrees.push_back(std::move(input.files));
  }
  const ScannedTree& newTree = newInput.files;
  for (const std::string& warning : scanWarnings) warn(warning);
  std::vector<const ScannedTree*> trees = {&newTree};
  for (const ScannedTree& tree : oldTrees) trees.push_back(&tree);
  validateTreeNames(trees, options.backupFolder, options.target, warn);
  const size_t certainRecords = certainRecordCount(oldTrees, newTree);
  if (certainRecords > options.maxRecords) throw tooManyRecords(certainRecords, options);

  builder::Root root;
  root.backupFolderName = options.backupFolder;
  const uint8_t codec = chosenCodec(options.codec, stub, warn);
  root.records = buildRecords(oldTrees, newTree, options, summary, warn, progress, codec == kPayloadCodecLzma);
  // Files of one size everywhere tell only once built whether they changed.
  if (root.records.size() > options.maxRecords) throw tooManyRecords(root.records.size(), options);
  const Bytes executeBits = executeBitsOf(root.records, newTree);
  model.roots.push_back(std::move(root));

  builder::PayloadOptions payloadOptions;
  payloadOptions.compressed = true;
  payloadOptions.noConfirmation = options.noConfirmation;
  payloadOptions.integrityRecord = true;
  payloadOptions.extensionBlock = builder::encodeExecuteBitsExtension(executeBits);
  const builder::Bytes transforms =
      builder::encodeReferenceTransformsExtension(builder::stepTransformsOf(model));
  payloadOptions.extensionBlock.insert(payloadOptions.extensionBlock.end(), transforms.begin(), transforms.end());
  const Bytes container = builder::serialiseContainer(model);
  releaseRecordBytes(model);
  giveFreedMemoryBack();
  payloadOptions.packer = [packer = payloadPacker(codec, options.best, options.codec.empty(),
                                                  encoderMemory(options, summary, container.size()),
                                                  strongCodingsPay(container.size(), summary.newTreeSize))](
                              std::span<const uint8_t> data) {
    const StageTimer timer(Stage::Pack);
    return packer(data);
  };
  const Bytes patch =
      builder::attach(stub, builder::buildPayload(container, model.text.size(), model.comment.size(), payloadOptions));
  {
    const StageTimer timer(Stage::Output);
    writeAtomically(options.output, patch, options.force,
                    [&](const fs::path& written) { checkReadBack(written, model); });
  }
  summary.stubSize = stub.size();
  summary.patchSize = patch.size();
  return summary;
}

}  // namespace ql::qlbuild
