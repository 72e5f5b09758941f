// Where a build's time goes, stage by stage, for measuring the builder:
// each stage adds up the time its sections take on every thread (thread
// seconds) and keeps the span from its first start to its last end (wall
// seconds). With QLBUILD_STAGE_TIMES set in the environment, qlbuild prints
// the table on standard error when it is done. Timing never changes what is
// built.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace ql::qlbuild {

enum class Stage { Read, BlockIndex, SuffixSort, Scan, Plan, Write, Estimate, Verify, Pack, Output, Count };

// Adds one section of `stage` that ran from `start` to `end`.
void addStageTime(Stage stage, std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

// Prints every stage that ran: its thread seconds and its wall span.
void printStageTimes(std::FILE* out);

// Times the section of a stage from its construction to its end.
class StageTimer {
 public:
  explicit StageTimer(Stage stage) : stage_(stage), start_(std::chrono::steady_clock::now()) {}
  ~StageTimer() { addStageTime(stage_, start_, std::chrono::steady_clock::now()); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  Stage stage_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace ql::qlbuild
