#include "qlbuild/stage_times.h"

#include <atomic>
#include <limits>

namespace ql::qlbuild {

namespace {

constexpr const char* kStageNames[] = {"reading",  "block index", "suffix sort",  "scan",    "planning",
                                       "writing",  "estimates",   "verification", "packing", "output"};
static_assert(std::size(kStageNames) == static_cast<size_t>(Stage::Count));

// Nanoseconds since the clock's epoch, so that sections on any thread add
// up without a lock.
struct StageRecord {
  std::atomic<int64_t> busy{0};
  std::atomic<int64_t> first{std::numeric_limits<int64_t>::max()};
  std::atomic<int64_t> last{0};
};

StageRecord records[static_cast<size_t>(Stage::Count)];

int64_t nanoseconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

void addStageTime(Stage stage, std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  StageRecord& record = records[static_cast<size_t>(stage)];
  const int64_t from = nanoseconds(start), to = nanoseconds(end);
  record.busy += to - from;
  for (int64_t seen = record.first.load(); from < seen && !record.first.compare_exchange_weak(seen, from);) {
  }
  for (int64_t seen = record.last.load(); to > seen && !record.last.compare_exchange_weak(seen, to);) {
  }
}

void printStageTimes(std::FILE* out) {
  std::fprintf(out, "%-14s %10s %10s\n", "stage", "thread s", "wall s");
  for (size_t k = 0; k < static_cast<size_t>(Stage::Count); ++k) {
    const StageRecord& record = records[k];
    if (record.last.load() == 0) continue;
    std::fprintf(out, "%-14s %10.3f %10.3f\n", kStageNames[k], static_cast<double>(record.busy.load()) / 1e9,
                 static_cast<double>(record.last.load() - record.first.load()) / 1e9);
  }
}

}  // namespace ql::qlbuild
