#include "qlbuild/file_records.h"

#include <algorithm>
#include <set>

#include "format/crc.h"
#include "qlbuild/build_error.h"
#include "qlbuild/code_transform.h"
#include "qlbuild/delta_encoder.h"
#include "qlbuild/file_bytes.h"
#include "qlbuild/stage_times.h"

namespace ql::qlbuild {

using builder::Bytes;

namespace {

// One distinct earlier content and a file it was read from.
struct EarlierVersion {
  Bytes content;
  std::filesystem::path path;
};

// The distinct earlier contents, oldest first, without the new content:
// a user who already has the new version needs no candidate for it.
std::vector<EarlierVersion> distinctEarlier(const FileVersions& versions, const Bytes& fresh) {
  std::vector<EarlierVersion> distinct;
  for (const ScannedFile* file : versions.old) {
    if (file == nullptr) continue;
    Bytes content = readFileBytes(file->path);
    if (content == fresh || std::any_of(distinct.begin(), distinct.end(),
                                        [&](const EarlierVersion& known) { return known.content == content; })) {
      continue;
    }
    distinct.push_back({std::move(content), file->path});
  }
  return distinct;
}

// The source of a step released while the encoder does not need it and
// read again from its file when it does; a file that no longer holds what
// was read is refused, as the delta was made from the first reading.
class SourceHolder {
 public:
  SourceHolder(EarlierVersion& from, const std::string& name) : from_(from), name_(name) {}

  SourceSetAside aside() {
    return SourceSetAside{[this] { release(); }, [this] { return takeBack(); }};
  }

  std::span<const uint8_t> takeBack() {
    if (!released_) return from_.content;
    from_.content = readFileBytes(from_.path);
    released_ = false;
    if (from_.content.size() != size_ || builder::rawCrc(from_.content) != crc_) {
      throw BuildError("\"" + name_ + "\" changed in " + from_.path.string() + " while the patch was built");
    }
    return from_.content;
  }

 private:
  void release() {
    crc_ = builder::rawCrc(from_.content);
    size_ = from_.content.size();
    released_ = true;
    Bytes().swap(from_.content);
  }

  EarlierVersion& from_;
  const std::string& name_;
  bool released_ = false;
  uint32_t crc_ = 0;
  size_t size_ = 0;
};

// One delta of a chain, encoded and then decoded by the applier's decoder;
// for an executable, through a reference transform when that comes out
// smaller.
builder::SourceCandidate verifiedCandidate(DeltaVerifier& verifier, const std::string& name, EarlierVersion& from,
                                           const Bytes& to, const EncoderOptions& encoder, bool transforms,
                                           bool codeFilter) {
  SourceHolder holder(from, name);
  const SourceSetAside aside = holder.aside();
  EncodedStep step = encodedStep(from.content, to, encoder, transforms, codeFilter, &aside);
  const std::span<const uint8_t> source = holder.takeBack();
  const builder::CandidateTransform* transform = step.transform ? &*step.transform : nullptr;
  std::string failure;
  {
    const StageTimer timer(Stage::Verify);
    failure = verifier.verify(source, step.delta, to, transform);
  }
  if (!failure.empty()) throw BuildError("delta for \"" + name + "\" failed verification: " + failure, kExitFailed);
  builder::SourceCandidate candidate = builder::toCandidate(std::move(step.delta));
  candidate.transform = std::move(step.transform);
  return candidate;
}

// Candidate i carries the delta from version i to version i + 1, the last
// one the delta to the new version.
builder::UpdateRecord updateRecord(DeltaVerifier& verifier, const FileVersions& versions,
                                   std::vector<EarlierVersion>& earlier, const Bytes& fresh,
                                   const EncoderOptions& encoder) {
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
    const Bytes& next = i + 1 < earlier.size() ? earlier[i + 1].content : fresh;
    record.candidates.push_back(
        verifiedCandidate(verifier, versions.name, earlier[i], next, encoder, versions.codeTransforms,
                          versions.codeFilter));
  }
  return record;
}

// The bytes a record carries, one piece after another, for comparing.
std::vector<std::span<const uint8_t>> carriedBytes(const builder::Record& record) {
  std::vector<std::span<const uint8_t>> pieces;
  if (const auto* update = std::get_if<builder::UpdateRecord>(&record)) {
    for (const builder::SourceCandidate& candidate : update->candidates) {
      for (int j = 0; j < kStreamCount; ++j) pieces.emplace_back(candidate.streams.stream(j));
    }
  } else if (const auto* fresh = std::get_if<builder::NewFileRecord>(&record)) {
    pieces.emplace_back(fresh->data);
  }
  return pieces;
}

// Compares the pieces' bytes as one sequence, without joining them.
bool carriesLess(const std::vector<std::span<const uint8_t>>& a, const std::vector<std::span<const uint8_t>>& b) {
  size_t i = 0, j = 0, at = 0, bt = 0;
  while (true) {
    while (i < a.size() && at == a[i].size()) ++i, at = 0;
    while (j < b.size() && bt == b[j].size()) ++j, bt = 0;
    if (i == a.size() || j == b.size()) return i == a.size() && j != b.size();
    if (a[i][at] != b[j][bt]) return a[i][at] < b[j][bt];
    ++at;
    ++bt;
  }
}

}  // namespace

// Up to this many bytes carried a record is small: the few changed bytes
// of a tree's many small files.
constexpr size_t kSmallRecordBytes = 4096;

void orderForPacking(std::vector<builder::Record>& records) {
  std::vector<std::vector<std::span<const uint8_t>>> carried;
  std::vector<bool> small;
  for (const builder::Record& record : records) {
    carried.push_back(carriedBytes(record));
    size_t bytes = 0;
    for (const std::span<const uint8_t> piece : carried.back()) bytes += piece.size();
    small.push_back(bytes <= kSmallRecordBytes);
  }
  const auto before = [&](size_t a, size_t b) {
    if (records[a].index() != records[b].index()) return records[a].index() < records[b].index();
    return carriesLess(carried[a], carried[b]);
  };
  for (size_t from = 0; from < records.size();) {
    if (!small[from]) {
      ++from;
      continue;
    }
    size_t to = from;
    while (to < records.size() && small[to]) ++to;
    // The records come in name order, so a stable sort breaks ties by name.
    std::vector<size_t> order(to - from);
    for (size_t k = 0; k < order.size(); ++k) order[k] = from + k;
    std::stable_sort(order.begin(), order.end(), before);
    std::vector<builder::Record> moved;
    moved.reserve(order.size());
    for (size_t k : order) moved.push_back(std::move(records[k]));
    for (size_t k = 0; k < moved.size(); ++k) records[from + k] = std::move(moved[k]);
    from = to;
  }
}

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

// A file missing from any old tree is stored whole: an update could not
// help the users of that version, a stored file helps everybody.
std::optional<builder::Record> recordFor(DeltaVerifier& verifier, const FileVersions& versions,
                                         BuildSummary& summary, const EncoderOptions& encoder) {
  if (versions.fresh == nullptr) {
    ++summary.obsoletes;
    return builder::ObsoleteRecord{versions.name};
  }
  Bytes fresh = readFileBytes(versions.fresh->path);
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
  std::vector<EarlierVersion> earlier = distinctEarlier(versions, fresh);
  if (earlier.empty()) {
    ++summary.unchanged;
    return std::nullopt;
  }
  ++summary.updates;
  return updateRecord(verifier, versions, earlier, fresh, encoder);
}

}  // namespace ql::qlbuild
