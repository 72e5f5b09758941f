#include "qlbuild/delta_verifier.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "dosfs/file_pool.h"
#include "engine/crc32.h"
#include "engine/delta_decoder.h"
#include "platform/posix_platform.h"

namespace ql::qlbuild {

namespace {

// Plain host file writes: the decoder reads these through its own pool.
void writeWhole(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Whether the file holds exactly `expected`, compared in pieces of up to
// 1 MiB without a second copy of the target; a small file's piece is no
// larger than the file and one byte, which tells a longer file too.
bool holdsExactly(const std::filesystem::path& path, std::span<const uint8_t> expected) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> piece(std::min(size_t{1} << 20, expected.size() + 1));
  size_t at = 0;
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) return !in.bad() && at == expected.size();
    if (got > expected.size() - at || std::memcmp(piece.data(), expected.data() + at, got) != 0) return false;
    at += got;
  }
}

// The candidate entry the check pass would read for this delta.
CandidateEntry entryOf(const builder::EncodedDelta& delta) {
  CandidateEntry entry;
  entry.sourceCrc = delta.sourceCrc;
  entry.sourceSize = delta.sourceSize;
  const auto lengths = delta.streams.lengths();
  for (int j = 0; j < kStreamCount; ++j) entry.streamLength[j] = lengths[j];
  entry.tailPeriod = delta.tailPeriod;
  entry.deltaFlags = delta.deltaFlags;
  entry.blockSize = delta.blockSize;
  return entry;
}

// Closes every handle of a step, whatever happened in it.
struct StepFiles {
  FilePool& pool;
  DeltaStep step;
  ~StepFiles() {
    pool.closeFile(step.source);
    pool.closeFile(step.output);
    for (FileHandle file : step.streams.file) pool.closeFile(file);
  }
};

// The POSIX platform keeps its file caches, signal handlers and locale in
// process-wide state, made for the applier's one thread; the verifiers of
// the files built side by side take turns with it, or one's decoder could
// read or write through a cache slot that another thread took at the same
// time and refuse a good delta.
std::mutex& platformTurn() {
  static std::mutex turn;
  return turn;
}

}  // namespace

// mkdtemp gives a fresh name nobody else uses; short, so that the stream
// files' paths below it stay far within the host's path limit.
DeltaVerifier::DeltaVerifier(const std::filesystem::path& parent) {
  std::string pattern = (parent / "qlbXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory in " + parent.string());
  directory_ = pattern;
  const std::lock_guard<std::mutex> turn(platformTurn());
  platform_ = std::make_unique<PosixPlatform>();
  pool_ = std::make_unique<FilePool>(*platform_);
  pool_->resetPool();
}

DeltaVerifier::~DeltaVerifier() {
  {
    const std::lock_guard<std::mutex> turn(platformTurn());
    pool_.reset();
    platform_.reset();
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

// Opens the files the way the check pass does and runs one decoder step.
std::string DeltaVerifier::runDecoder(const builder::EncodedDelta& delta, uint32_t targetLength,
                                      const builder::CandidateTransform* transform, uint32_t& crc,
                                      uint32_t& written) {
  const CandidateEntry entry = entryOf(delta);
  const std::lock_guard<std::mutex> turn(platformTurn());
  StepFiles files{*pool_, {}};
  DeltaStep& step = files.step;
  const auto open = [&](const std::string& name) { return pool_->openExisting(DosString((directory_ / name).string())); };
  step.source = open("source");
  step.output = pool_->createNew(DosString((directory_ / "output").string()));
  for (int j = 0; j < kStreamCount; ++j) step.streams.file[j] = open("stream" + std::to_string(j));
  bool opened = step.source != 0 && step.output != 0;
  for (FileHandle file : step.streams.file) opened = opened && file != 0;
  if (!opened) return "the decoder's files could not be opened";
  step.candidate = &entry;
  step.targetLength = targetLength;
  // The map's table is the applier's fixed one, too large for the stack of
  // a worker thread.
  std::unique_ptr<StepTransform> held;
  if (transform != nullptr) {
    if (transform->ranges.size() > kHeldReferenceRanges) return "the transform's map has too many ranges";
    held = std::make_unique<StepTransform>();
    held->kind = transform->ranges.empty() ? 0 : transform->kind;
    held->insertFilter = transform->insertFilter;
    held->sourceSize = transform->sourceSize;
    held->targetSize = transform->targetSize;
    held->rangeCount = static_cast<uint32_t>(transform->ranges.size());
    std::copy(transform->ranges.begin(), transform->ranges.end(), held->ranges);
    step.transform = held.get();
  }
  DeltaResult result;
  const MessageCode code = decodeDelta(*pool_, step, result);
  crc = result.crcRegister;
  written = result.bytesWritten;
  if (code != 0) return "the applier's decoder stopped with message " + std::to_string(static_cast<int>(code));
  return "";
}

// Length and CRC are what the applier itself checks; the byte comparison
// on top costs little and names the first wrong byte.
std::string DeltaVerifier::verify(std::span<const uint8_t> source, const builder::EncodedDelta& delta,
                                  std::span<const uint8_t> target,
                                  const builder::CandidateTransform* transform) {
  std::error_code ignored;
  std::filesystem::remove(directory_ / "output", ignored);
  writeWhole(directory_ / "source", source);
  for (int j = 0; j < kStreamCount; ++j) {
    writeWhole(directory_ / ("stream" + std::to_string(j)), delta.streams.stream(j));
  }
  uint32_t crc = 0, written = 0;
  const std::string failure = runDecoder(delta, static_cast<uint32_t>(target.size()), transform, crc, written);
  if (!failure.empty()) return failure;
  if (written != target.size()) {
    return "the decoder wrote " + std::to_string(written) + " bytes instead of " + std::to_string(target.size());
  }
  if (crc != crcUpdate(target.data(), static_cast<int32_t>(target.size()), kCrcStart)) {
    return "the decoded file has the wrong CRC-32";
  }
  if (!holdsExactly(directory_ / "output", target)) {
    return "the decoded file differs from the new version";
  }
  return "";
}

}  // namespace ql::qlbuild
