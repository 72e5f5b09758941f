#include "qlbuild/build_schedule.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "qlbuild/executor.h"

namespace ql::qlbuild {

namespace {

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
// fit at all. A waiting thread helps with the loops of the files that run.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}

  void take(uint64_t bytes) {
    executor().waitUntil([&] {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (used_ != 0 && used_ + bytes > limit_) return false;
      used_ += bytes;
      return true;
    });
  }

  void give(uint64_t bytes) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      used_ -= bytes;
    }
    executor().wake();
  }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
  std::mutex mutex_;
};

// Files whose versions take up to this many bytes together are verified in
// the memory file system where there is one. A verification writes six
// files and the decoder a seventh; for a small file, making and truncating
// them on a journalled file system costs more than the decoding, and a
// package of many small files spends a good part of its build there.
// Larger files keep to the temporary directory, whose files need not stay
// in memory. Every job verifies at most a few megabytes there at once, and
// the memory file system is taken only with room for far more (a
// container's /dev/shm may hold no more than 64 MiB).
constexpr uint64_t kInMemoryVerifyUpTo = 1u << 20;
constexpr uint64_t kInMemoryRoomAtLeast = 256u << 20;

uint64_t versionBytes(const FileVersions& versions) {
  uint64_t all = versions.fresh == nullptr ? 0 : versions.fresh->size;
  for (const ScannedFile* file : versions.old) all += file == nullptr ? 0 : file->size;
  return all;
}

// /dev/shm when it is a writable tmpfs with room; empty otherwise.
std::filesystem::path memoryDirectory() {
  const char* shm = "/dev/shm";
  struct statfs fs {};
  if (statfs(shm, &fs) != 0 || fs.f_type != TMPFS_MAGIC || access(shm, W_OK | X_OK) != 0) return {};
  if (static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize) < kInMemoryRoomAtLeast) return {};
  return shm;
}

// Verifiers for the workers: each works in its own directory, one file at a
// time; those of small files in the memory file system, when it lets one
// make a directory there.
class VerifierPool {
 public:
  VerifierPool() : memory_(memoryDirectory()) {}

  std::unique_ptr<DeltaVerifier> take(bool small) {
    const bool inMemory = small && !memory_.empty();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      std::vector<std::unique_ptr<DeltaVerifier>>& free = inMemory ? freeInMemory_ : free_;
      if (!free.empty()) {
        std::unique_ptr<DeltaVerifier> verifier = std::move(free.back());
        free.pop_back();
        return verifier;
      }
    }
    if (inMemory) {
      try {
        return std::make_unique<DeltaVerifier>(memory_);
      } catch (const std::runtime_error&) {
      }
    }
    return std::make_unique<DeltaVerifier>();
  }

  void give(std::unique_ptr<DeltaVerifier> verifier) {
    const bool inMemory = !memory_.empty() && verifier->directory().parent_path() == memory_;
    const std::lock_guard<std::mutex> lock(mutex_);
    (inMemory ? freeInMemory_ : free_).push_back(std::move(verifier));
  }

 private:
  std::filesystem::path memory_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<DeltaVerifier>> free_;
  std::vector<std::unique_ptr<DeltaVerifier>> freeInMemory_;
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

// A tree of up to this many bytes is built at most kSmallTreeFilesAtOnce
// files at a time. Its files take a few hundred milliseconds in all, which
// the packing and the largest file's own loops (still on every core)
// outweigh, so more files at once gain no time; but every worker keeps the
// working set of the largest file it built (its heap, an estimate's
// encoder, the verifier's buffers), which on a tree of many small files is
// much of the build's peak.
constexpr uint64_t kSmallTreeBytes = 64u << 20;
constexpr unsigned kSmallTreeFilesAtOnce = 4;

unsigned filesAtOnce(unsigned jobs, uint64_t newTreeBytes) {
  return newTreeBytes <= kSmallTreeBytes ? std::min(jobs, kSmallTreeFilesAtOnce) : jobs;
}

}  // namespace

// Each file takes its guess from the budget while it is built, and a
// verifier from the pool, so that no two workers share one.
void buildInParallel(const std::vector<FileVersions>& names, const BuildOptions& options, EstimateCodec estimates,
                     BuildSummary& summary, std::vector<std::optional<builder::Record>>& found,
                     const ProgressFn& progress) {
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto sizeOf = [&](size_t i) { return names[i].fresh == nullptr ? uint64_t{0} : names[i].fresh->size; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizeOf(a) > sizeOf(b); });
  const unsigned jobs = options.jobs > 0 ? options.jobs : usableCores();
  EncoderOptions encoder;
  encoder.threads = jobs;
  encoder.estimates = estimates;
  summary.memoryBudget = options.memoryBudget > 0 ? options.memoryBudget : defaultMemoryBudget(names);
  MemoryBudget budget(summary.memoryBudget);
  VerifierPool verifiers;
  std::vector<BuildSummary> counts(names.size());
  std::mutex progressLock;
  size_t filesDone = 0;
  uint64_t bytesDone = 0;
  const auto buildOne = [&](size_t k) {
    const size_t i = order[k];
    const uint64_t guess = memoryGuess(names[i]);
    budget.take(guess);
    std::unique_ptr<DeltaVerifier> verifier = verifiers.take(versionBytes(names[i]) <= kInMemoryVerifyUpTo);
    try {
      found[i] = recordFor(*verifier, names[i], counts[i], encoder);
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
  };
  if (jobs <= 1) {
    for (size_t k = 0; k < order.size(); ++k) buildOne(k);
  } else {
    executor().forEach(order.size(), filesAtOnce(jobs, summary.newTreeSize), buildOne, true);
  }
  for (const BuildSummary& c : counts) {
    summary.updates += c.updates;
    summary.newFiles += c.newFiles;
    summary.obsoletes += c.obsoletes;
    summary.unchanged += c.unchanged;
  }
}

}  // namespace ql::qlbuild
