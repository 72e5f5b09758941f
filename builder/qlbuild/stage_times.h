// Where a build's time goes, stage by stage, for measuring the builder:
// each stage adds up the time its sections take on every thread (thread
// seconds) and keeps the span from its first start to its last end (wall
// seconds). With QLBUILD_STAGE_TIMES set in the environment, qlbuild also
// samples its resident memory while it runs, keeps for each stage the most
// seen while one of its sections ran, and prints the table on standard
// error when it is done. Timing never changes what is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace ql::qlbuild {

enum class Stage { Read, BlockIndex, SuffixSort, Scan, Plan, Write, Estimate, Verify, Pack, Output, Count };

// Adds one section of `stage` that ran from `start` to `end`.
void addStageTime(Stage stage, std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

// A section of `stage` begins or ends; the memory sampler charges what it
// sees to every stage with a section running.
void enterStage(Stage stage);
void leaveStage(Stage stage);

// Samples the process's resident memory every few milliseconds until
// printStageTimes, on a thread of its own.
void startStageMemorySampler();

// Prints every stage that ran: its thread seconds, its wall span and, when
// the sampler ran, the most resident memory seen during it.
void printStageTimes(std::FILE* out);

// Times the section of a stage from its construction to its end.
class StageTimer {
 public:
  explicit StageTimer(Stage stage) : stage_(stage), start_(std::chrono::steady_clock::now()) { enterStage(stage); }
  ~StageTimer() {
    leaveStage(stage_);
    addStageTime(stage_, start_, std::chrono::steady_clock::now());
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  Stage stage_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace ql::qlbuild
