#include "qlbuild/patch_builder.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cctype>
#include <functional>
#include <set>

#include "format/crc.h"
#include "format/payload_writer.h"
#include "qlbuild/build_error.h"
#include "qlbuild/delta_verifier.h"
#include "qlbuild/input_tree.h"
#include "qlbuild/intro_text.h"
#include "qlbuild/parallel.h"
#include "qlbuild/patch_reader.h"
#include "qlbuild/payload_packer.h"
#include "qlbuild/strong_deflate.h"
#include "qlbuild/suffix_encoder.h"
#include "engine/record_reader.h"
#include "shell/dos_name.h"

namespace ql::qlbuild {

namespace fs = std::filesystem;
using builder::Bytes;

namespace {

// Read by read(2) into one buffer of the file's size, in large pieces. A
// file that grows while read is taken to its end.
Bytes readBytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw BuildError("cannot read " + path.string());
  struct stat info {};
  Bytes bytes(::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0);
  size_t filled = 0;
  for (;;) {
    // Past the size fstat gave, a small probe: growing the whole buffer
    // would copy it.
    uint8_t probe[1 << 12];
    const bool full = filled == bytes.size();
    const ssize_t got = full ? ::read(fd, probe, sizeof probe) : ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got > 0 && full) bytes.insert(bytes.end(), probe, probe + got);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const bool failed = got < 0;
      ::close(fd);
      if (failed) throw BuildError("cannot read " + path.string());
      break;
    }
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// The versions of one name across the trees.
struct FileVersions {
  std::string name;
  const ScannedFile* fresh = nullptr;
  std::vector<const ScannedFile*> old;  // one per old tree, null where absent
};

// Every name of any tree, in the record order.
std::vector<FileVersions> collectNames(const std::vector<ScannedTree>& oldTrees, const ScannedTree& newTree) {
  std::set<std::string> names;
  for (const auto& [name, file] : newTree) names.insert(name);
  for (const ScannedTree& tree : oldTrees) {
    for (const auto& [name, file] : tree) names.insert(name);
  }
  std::vector<FileVersions> all;
  for (const std::string& name : names) {
    FileVersions versions{name, nullptr, {}};
    if (auto it = newTree.find(name); it != newTree.end()) versions.fresh = &it->second;
    for (const ScannedTree& tree : oldTrees) {
      auto it = tree.find(name);
      versions.old.push_back(it == tree.end() ? nullptr : &it->second);
    }
    all.push_back(std::move(versions));
  }
  return all;
}

// The distinct earlier contents, oldest first, without the new content:
// a user who already has the new version needs no candidate for it.
std::vector<Bytes> distinctEarlier(const FileVersions& versions, const Bytes& fresh) {
  std::vector<Bytes> distinct;
  for (const ScannedFile* file : versions.old) {
    if (file == nullptr) continue;
    Bytes content = readBytes(file->path);
    if (content == fresh || std::find(distinct.begin(), distinct.end(), content) != distinct.end()) continue;
    distinct.push_back(std::move(content));
  }
  return distinct;
}

// One delta of a chain, encoded and then decoded by the applier's decoder.
builder::SourceCandidate verifiedCandidate(DeltaVerifier& verifier, const std::string& name, const Bytes& from,
                                           const Bytes& to, unsigned threads) {
  EncoderOptions encoder;
  encoder.threads = threads;
  builder::EncodedDelta delta = encodeSuffixDelta(from, to, encoder);
  const std::string failure = verifier.verify(from, delta, to);
  if (!failure.empty()) throw BuildError("delta for \"" + name + "\" failed verification: " + failure, kExitFailed);
  return builder::toCandidate(std::move(delta));
}

// Candidate i carries the delta from version i to version i + 1, the last
// one the delta to the new version.
builder::UpdateRecord updateRecord(DeltaVerifier& verifier, const FileVersions& versions,
                                   const std::vector<Bytes>& earlier, const Bytes& fresh, unsigned threads) {
  if (earlier.size() > static_cast<size_t>(kMaxCandidates)) {
    throw BuildError("\"" + versions.name + "\" has " + std::to_string(earlier.size()) +
                     " distinct earlier versions; an update record holds at most " +
                     std::to_string(kMaxCandidates));
  }
  builder::UpdateRecord record;
  record.fileName = versions.name;
  record.newCrc = builder::rawCrc(fresh);
  record.newSize = static_cast<uint32_t>(fresh.size());
  record.newTimeStamp = versions.fresh->dosTime;
  for (size_t i = 0; i < earlier.size(); ++i) {
    const Bytes& next = i + 1 < earlier.size() ? earlier[i + 1] : fresh;
    record.candidates.push_back(verifiedCandidate(verifier, versions.name, earlier[i], next, threads));
  }
  return record;
}

// A file missing from any old tree is stored whole: an update could not
// help the users of that version, a stored file helps everybody.
std::optional<builder::Record> recordFor(DeltaVerifier& verifier, const FileVersions& versions,
                                         BuildSummary& summary, unsigned threads) {
  if (versions.fresh == nullptr) {
    ++summary.obsoletes;
    return builder::ObsoleteRecord{versions.name};
  }
  Bytes fresh = readBytes(versions.fresh->path);
  const bool everywhere = std::none_of(versions.old.begin(), versions.old.end(),
                                       [](const ScannedFile* file) { return file == nullptr; });
  if (!everywhere || versions.old.empty()) {
    ++summary.newFiles;
    builder::NewFileRecord record;
    record.fileName = versions.name;
    record.newTimeStamp = versions.fresh->dosTime;
    record.data = std::move(fresh);
    return record;
  }
  const std::vector<Bytes> earlier = distinctEarlier(versions, fresh);
  if (earlier.empty()) {
    ++summary.unchanged;
    return std::nullopt;
  }
  ++summary.updates;
  return updateRecord(verifier, versions, earlier, fresh, threads);
}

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

// The backup folder lies inside every target directory; it must stay there.
void checkBackupFolder(const std::string& name, const WarnFn& warn) {
  if (name.size() > 255 || !isUsableBackupFolderName(name) || name.find('/') != std::string::npos) {
    throw BuildError("unusable backup folder name \"" + name + "\"", kExitUsage);
  }
  refuseControlCharacters(name, "backup folder");
  if (!isDosName(name)) {
    warn("backup folder \"" + name + "\" breaks the DOS 8.3 rule: this patch cannot be applied on DOS");
  }
}

// Names compare as on DOS, where case does not tell files apart.
bool sameDosName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// True when one name is the other or lies inside it as a directory.
bool nestedOrSame(const std::string& inner, const std::string& outer) {
  return sameDosName(inner, outer) ||
         (inner.size() > outer.size() && inner[outer.size()] == '\\' &&
          sameDosName(inner.substr(0, outer.size()), outer));
}

// The applier moves every replaced file into the backup folder, so a file
// or directory of the new tree standing there, or on the way there, would
// be moved into itself or thrown out as a backup copy.
void checkBackupCollision(const std::string& backup, const ScannedTree& newTree, const TreeShape& shape) {
  std::vector<std::string> names;
  for (const auto& [name, file] : newTree) names.push_back(name);
  names.insert(names.end(), shape.directories.begin(), shape.directories.end());
  names.insert(names.end(), shape.links.begin(), shape.links.end());
  for (const std::string& name : names) {
    if (nestedOrSame(name, backup) || nestedOrSame(backup, name)) {
      throw BuildError("\"" + name + "\" of the new tree collides with the backup folder \"" + backup + "\"");
    }
  }
}

// The applier replaces files by files and knows nothing of directories or
// links: a directory that becomes a file (or the other way round) could
// not be placed, and a file that becomes a link would only be thrown out as
// obsolete, leaving nothing in its place.
void checkKindChanges(const ScannedTree& oldTree, const TreeShape& oldShape, const ScannedTree& newTree,
                      const TreeShape& newShape) {
  for (const auto& [name, file] : oldTree) {
    if (newShape.directories.count(name) != 0) {
      throw BuildError("\"" + name + "\" is a file in the old tree and a directory in the new one");
    }
    if (newShape.links.count(name) != 0) {
      throw BuildError("\"" + name + "\" is a file in the old tree and a symbolic link in the new one");
    }
  }
  for (const std::string& directory : oldShape.directories) {
    if (newTree.count(directory) != 0) {
      throw BuildError("\"" + directory + "\" is a directory in the old tree and a file in the new one");
    }
    if (newShape.links.count(directory) != 0) {
      throw BuildError("\"" + directory + "\" is a directory in the old tree and a symbolic link in the new one");
    }
  }
}

// A missing text file is bad input like any other.
Bytes introText(const std::optional<fs::path>& file, IntroKind kind) {
  if (!file) return {};
  const Bytes raw = readBytes(*file);
  try {
    return encodeIntroText(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), kind);
  } catch (const IntroTextError& e) {
    throw BuildError(file->string() + ": " + e.what());
  }
}

// Reads the written patch back the way --list does, through the applier's
// own reader, and compares it with the records it was built from: a
// serialiser fault shows here, not on the user's machine.
void checkReadBack(const fs::path& patch, const builder::ContainerModel& model) {
  PatchListing listing;
  try {
    listing = readPatch(patch);
  } catch (const BuildError& e) {
    throw BuildError(std::string("the written patch does not read back: ") + e.what(), kExitFailed);
  }
  const auto& records = model.roots.at(0).records;
  bool same = listing.roots.size() == 1 && listing.roots[0].records.size() == records.size();
  for (size_t i = 0; same && i < records.size(); ++i) {
    const std::string& listed = listing.roots[0].records[i].name;
    std::visit(
        [&](const auto& record) {
          if constexpr (requires { record.fileName; }) same = same && listed == record.fileName;
        },
        records[i]);
  }
  if (!same) throw BuildError("the written patch does not read back as built", kExitFailed);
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

// Temp file in the output's directory, read back by `check`, then rename:
// readers never see a half-written or unchecked patch, and a failed run
// leaves nothing behind.
void writeAtomically(const fs::path& output, const Bytes& bytes, bool force,
                     const std::function<void(const fs::path&)>& check) {
  std::string temp = (output.parent_path().empty() ? fs::path(".") : output.parent_path()) / ".qlbuildXXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw BuildError("cannot create a file beside " + output.string(), kExitWriteFailed);
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::fchmod(fd, 0755) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    throw BuildError("cannot write " + output.string(), kExitWriteFailed);
  }
  try {
    check(temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (!force && fs::exists(output)) {
    ::unlink(temp.c_str());
    throw BuildError(output.string() + " exists; use --force to replace it", kExitWriteFailed);
  }
  if (::rename(temp.c_str(), output.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw BuildError("cannot write " + output.string(), kExitWriteFailed);
  }
}

// One input and the line the build's listing gives it.
InputTree readTree(const fs::path& input, const BuildOptions& options, ArchiveSpool& spool,
                   std::vector<std::string>& warnings, BuildSummary& summary) {
  InputTree tree = readInputTree(input, options.archivePrefix, spool, warnings);
  summary.inputs.push_back((summary.inputs.size() < options.oldDirs.size() ? "Old: " : "New: ") + input.string() +
                           " (" + tree.description + "), " + std::to_string(tree.files.size()) + " files");
  return tree;
}

// Leaves the excluded names out of every tree, files, directories and
// links alike, so that nothing of them is updated, created, made obsolete
// or checked; returns how many distinct names went.
size_t excludePaths(const std::vector<std::string>& globs, std::vector<InputTree>& oldTrees, InputTree& newTree) {
  if (globs.empty()) return 0;
  std::set<std::string> gone;
  const auto drop = [&](InputTree& tree) {
    std::erase_if(tree.files, [&](const auto& entry) {
      if (!excludedBy(globs, entry.first)) return false;
      gone.insert(entry.first);
      return true;
    });
    for (std::set<std::string>* names : {&tree.shape.directories, &tree.shape.links}) {
      std::erase_if(*names, [&](const std::string& name) { return excludedBy(globs, name); });
    }
  };
  for (InputTree& tree : oldTrees) drop(tree);
  drop(newTree);
  return gone.size();
}

// What building a file's record may hold at once, a guess from its sizes:
// every version read whole, the suffix array (four bytes per source byte)
// and the delta's streams and their copies.
uint64_t memoryGuess(const FileVersions& versions) {
  uint64_t largestOld = 0, all = 0;
  for (const ScannedFile* file : versions.old) {
    if (file == nullptr) continue;
    largestOld = std::max<uint64_t>(largestOld, file->size);
    all += file->size;
  }
  const uint64_t fresh = versions.fresh == nullptr ? 0 : versions.fresh->size;
  return all + fresh + 4 * largestOld + 2 * fresh + (1u << 20);
}

// Memory handed out to files under construction; a file waits while its
// guess does not fit beside those running, and runs alone when it does not
// fit at all.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}

  void take(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= limit_; });
    used_ += bytes;
  }

  void give(uint64_t bytes) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      used_ -= bytes;
    }
    freed_.notify_all();
  }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  std::mutex mutex_;
  std::condition_variable freed_;
};

// Verifiers for the workers: each works in its own directory, one file at a
// time.
class VerifierPool {
 public:
  std::unique_ptr<DeltaVerifier> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return std::make_unique<DeltaVerifier>();
    std::unique_ptr<DeltaVerifier> verifier = std::move(free_.back());
    free_.pop_back();
    return verifier;
  }

  void give(std::unique_ptr<DeltaVerifier> verifier) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(verifier));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<DeltaVerifier>> free_;
};

// By default the files built at once may together take what the largest
// one takes alone (at least 256 MiB), so a tree costs no more memory than
// its largest file: that one is built by itself, on every core, and the
// smaller ones side by side after it. Never more than half the machine's
// memory, which the builder shares with whatever else runs.
uint64_t defaultMemoryBudget(const std::vector<FileVersions>& names) {
  uint64_t largest = uint64_t{256} << 20;
  for (const FileVersions& versions : names) largest = std::max(largest, memoryGuess(versions));
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return largest;
  return std::min(largest, static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 2);
}

// The files' records, each into its own slot, on `jobs` workers; the largest
// files start first so that none is left running alone at the end. Every
// record is the same whichever worker makes it, and the encoder's own
// threads do not change a delta either, so the patch does not depend on the
// number of jobs. Progress counts files as they finish, under a lock.
void buildInParallel(const std::vector<FileVersions>& names, const BuildOptions& options, BuildSummary& summary,
                     std::vector<std::optional<builder::Record>>& found, const ProgressFn& progress) {
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto sizeOf = [&](size_t i) { return names[i].fresh == nullptr ? uint64_t{0} : names[i].fresh->size; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizeOf(a) > sizeOf(b); });
  const unsigned jobs = options.jobs > 0 ? options.jobs : usableCores();
  MemoryBudget budget(options.memoryBudget > 0 ? options.memoryBudget : defaultMemoryBudget(names));
  VerifierPool verifiers;
  std::vector<BuildSummary> counts(names.size());
  std::mutex progressLock;
  size_t filesDone = 0;
  uint64_t bytesDone = 0;
  forEachParallel(order.size(), jobs, [&](size_t k) {
    const size_t i = order[k];
    const uint64_t guess = memoryGuess(names[i]);
    budget.take(guess);
    std::unique_ptr<DeltaVerifier> verifier = verifiers.take();
    try {
      found[i] = recordFor(*verifier, names[i], counts[i], jobs);
    } catch (...) {
      budget.give(guess);
      throw;
    }
    verifiers.give(std::move(verifier));
    budget.give(guess);
    const std::lock_guard<std::mutex> lock(progressLock);
    ++filesDone;
    bytesDone += sizeOf(i);
    if (progress) progress(filesDone, names.size(), bytesDone, summary.newTreeSize);
  });
  for (const BuildSummary& c : counts) {
    summary.updates += c.updates;
    summary.newFiles += c.newFiles;
    summary.obsoletes += c.obsoletes;
    summary.unchanged += c.unchanged;
  }
}

// The applier journals every record it places; a patch with more than it
// can journal would fail on the user's machine.
BuildError tooManyRecords(size_t count, const BuildOptions& options) {
  return BuildError("the trees need at least " + std::to_string(count) +
                    " records, more than the applier can journal (" + std::to_string(options.maxRecords) + ")");
}

}  // namespace

bool globSelects(const std::string& glob, const std::string& recordName) {
  std::string pattern = glob, name = recordName;
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  std::replace(name.begin(), name.end(), '\\', '/');
  if (fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0) return true;
  if (pattern.find('/') != std::string::npos) return false;
  const std::string base = name.substr(name.find_last_of('/') + 1);
  return fnmatch(pattern.c_str(), base.c_str(), 0) == 0;
}

bool excludedBy(const std::vector<std::string>& globs, const std::string& recordName) {
  for (size_t end = recordName.find('\\'); ; end = recordName.find('\\', end + 1)) {
    const std::string path = recordName.substr(0, end);
    for (const std::string& glob : globs) {
      if (globSelects(glob, path)) return true;
    }
    if (end == std::string::npos) return false;
  }
}

std::vector<builder::Record> buildRecords(const std::vector<ScannedTree>& oldTrees, const ScannedTree& newTree,
                                          const BuildOptions& options, BuildSummary& summary, const WarnFn& warn,
                                          const ProgressFn& progress) {
  const std::vector<FileVersions> names = collectNames(oldTrees, newTree);
  for (const auto& [name, file] : newTree) summary.newTreeSize += file.size;
  std::vector<std::optional<builder::Record>> found(names.size());
  buildInParallel(names, options, summary, found, progress);
  std::vector<builder::Record> records;
  for (std::optional<builder::Record>& record : found) {
    if (record) records.push_back(std::move(*record));
  }
  markOptional(records, options.optionalGlobs, kUpdateOptional, warn);
  markOptional(records, options.quietOptionalGlobs, kUpdateOptional | kUpdateQuietOptional, warn);
  return records;
}

// Every check that needs no encoding runs first, so bad input fails fast.
BuildSummary buildPatch(const BuildOptions& options, const WarnFn& warn, const ProgressFn& progress) {
  if (!options.force && fs::exists(options.output)) {
    throw BuildError(options.output.string() + " exists; use --force to replace it", kExitWriteFailed);
  }
  checkBackupFolder(options.backupFolder, warn);
  builder::ContainerModel model;
  model.text = introText(options.noticeFile, IntroKind::Notice);
  model.comment = introText(options.commentFile, IntroKind::Comment);
  const Bytes stub = readBytes(options.stub);

  BuildSummary summary;
  std::vector<std::string> scanWarnings;
  ArchiveSpool spool;
  std::vector<InputTree> oldInputs;
  for (const fs::path& dir : options.oldDirs) oldInputs.push_back(readTree(dir, options, spool, scanWarnings, summary));
  InputTree newInput = readTree(options.newDir, options, spool, scanWarnings, summary);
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
  root.records = buildRecords(oldTrees, newTree, options, summary, warn, progress);
  // Files of one size everywhere tell only once built whether they changed.
  if (root.records.size() > options.maxRecords) throw tooManyRecords(root.records.size(), options);
  const Bytes executeBits = executeBitsOf(root.records, newTree);
  model.roots.push_back(std::move(root));

  builder::PayloadOptions payloadOptions;
  payloadOptions.compressed = true;
  payloadOptions.packer = payloadPacker(chosenCodec(options.codec, stub, warn), options.best, options.codec.empty());
  payloadOptions.noConfirmation = options.noConfirmation;
  payloadOptions.integrityRecord = true;
  payloadOptions.extensionBlock = builder::encodeExecuteBitsExtension(executeBits);
  const Bytes patch = builder::attach(stub, builder::buildPayload(model, payloadOptions));
  writeAtomically(options.output, patch, options.force, [&](const fs::path& written) { checkReadBack(written, model); });
  summary.stubSize = stub.size();
  summary.patchSize = patch.size();
  return summary;
}

}  // namespace ql::qlbuild
