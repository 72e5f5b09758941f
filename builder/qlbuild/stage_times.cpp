#include "qlbuild/stage_times.h"

#include <atomic>
#include <limits>
#include <thread>

#include "qlbuild/memory_use.h"

namespace ql::qlbuild {

namespace {

constexpr const char* kStageNames[] = {"reading",  "block index", "suffix sort",  "scan",    "planning",
                                       "writing",  "estimates",   "verification", "packing", "output"};
static_assert(std::size(kStageNames) == static_cast<size_t>(Stage::Count));

// Nanoseconds since the clock's epoch, so that sections on any thread add
// up without a lock; `running` counts the stage's open sections, and
// `peakBytes` is the most resident memory the sampler saw while one was.
struct StageRecord {
  std::atomic<int64_t> busy{0};
  std::atomic<int64_t> first{std::numeric_limits<int64_t>::max()};
  std::atomic<int64_t> last{0};
  std::atomic<int> running{0};
  std::atomic<int64_t> peakBytes{0};
};

StageRecord records[static_cast<size_t>(Stage::Count)];

std::atomic<bool> sampling{false};

int64_t nanoseconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

void raiseTo(std::atomic<int64_t>& value, int64_t seen) {
  for (int64_t old = value.load(); seen > old && !value.compare_exchange_weak(old, seen);) {
  }
}

void sampleUntilStopped() {
  while (sampling.load()) {
    const auto bytes = static_cast<int64_t>(residentBytes());
    for (StageRecord& record : records) {
      if (record.running.load() > 0) raiseTo(record.peakBytes, bytes);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

void addStageTime(Stage stage, std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  StageRecord& record = records[static_cast<size_t>(stage)];
  const int64_t from = nanoseconds(start), to = nanoseconds(end);
  record.busy += to - from;
  for (int64_t seen = record.first.load(); from < seen && !record.first.compare_exchange_weak(seen, from);) {
  }
  raiseTo(record.last, to);
}

void enterStage(Stage stage) { ++records[static_cast<size_t>(stage)].running; }

void leaveStage(Stage stage) { --records[static_cast<size_t>(stage)].running; }

// The sampler is detached, so that a run that ends by an error, without
// the table, does not have to stop it.
void startStageMemorySampler() {
  if (sampling.exchange(true)) return;
  std::thread(sampleUntilStopped).detach();
}

void printStageTimes(std::FILE* out) {
  const bool sampled = sampling.exchange(false);
  std::fprintf(out, "%-14s %10s %10s %10s\n", "stage", "thread s", "wall s", "peak MiB");
  for (size_t k = 0; k < static_cast<size_t>(Stage::Count); ++k) {
    const StageRecord& record = records[k];
    if (record.last.load() == 0) continue;
    std::fprintf(out, "%-14s %10.3f %10.3f", kStageNames[k], static_cast<double>(record.busy.load()) / 1e9,
                 static_cast<double>(record.last.load() - record.first.load()) / 1e9);
    if (sampled) {
      std::fprintf(out, " %10.1f\n", static_cast<double>(record.peakBytes.load()) / (1 << 20));
    } else {
      std::fprintf(out, " %10s\n", "-");
    }
  }
  if (sampled) std::fprintf(out, "%-14s %10s %10s %10.1f\n", "whole run", "", "", static_cast<double>(peakResidentBytes()) / (1 << 20));
}

}  // namespace ql::qlbuild
