#include "qlbuild/command_planner.h"

#include <algorithm>
#include <stdexcept>

#include "common/patch_format.h"

namespace ql::qlbuild {

namespace {

using builder::CopyCommand;
using builder::DeltaCommand;
using builder::InsertCommand;
using builder::InsertMode;

// A run of equal bytes inside an alignment, as offsets into the alignment.
struct Run {
  size_t start = 0;
  size_t length = 0;
};

// The runs of at least `minCopy` equal bytes, in order.
std::vector<Run> equalRuns(std::span<const uint8_t> source, std::span<const uint8_t> target, const Alignment& a,
                           uint32_t minCopy) {
  std::vector<Run> runs;
  size_t i = 0;
  while (i < a.length) {
    if (source[a.sourceStart + i] != target[a.targetStart + i]) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < a.length && source[a.sourceStart + end] == target[a.targetStart + end]) ++end;
    if (end - i >= minCopy) runs.push_back({i, end - i});
    i = end;
  }
  return runs;
}

// The first run of equal bytes of any length; length 0 when there is none.
Run firstEqualRun(std::span<const uint8_t> source, std::span<const uint8_t> target, const Alignment& a) {
  size_t i = 0;
  while (i < a.length && source[a.sourceStart + i] != target[a.targetStart + i]) ++i;
  size_t end = i;
  while (end < a.length && source[a.sourceStart + end] == target[a.targetStart + end]) ++end;
  return {i, end - i};
}

// Builds the command list while tracking what the decoder will use as the
// reference of a difference insert: the source right behind the latest copy
// and its tail.
class Planner {
 public:
  Planner(std::span<const uint8_t> source, std::span<const uint8_t> target, const PlanOptions& options)
      : source_(source), target_(target), options_(options) {}

  // Bytes with no counterpart in the source go in as they are.
  void literal(size_t from, size_t to) {
    if (from == to) return;
    InsertCommand insert;
    insert.bytes.assign(target_.begin() + from, target_.begin() + to);
    insert.chunkModes = {InsertMode::Literal};
    commands_.emplace_back(std::move(insert));
  }

  // One alignment: copies for its long equal runs, the bytes around them as
  // differences. Bytes before the first run can only be differences when the
  // previous copy happens to end right at the alignment's source start.
  void alignment(const Alignment& a) {
    std::vector<Run> runs = equalRuns(source_, target_, a, options_.minCopy);
    // Unless the decoder's reference already sits at the alignment's source,
    // its first equal run becomes a copy however short it is: that puts the
    // reference in line, so everything after it travels as differences.
    if (!(haveReference_ && referenceNext_ == a.sourceStart)) {
      const Run first = firstEqualRun(source_, target_, a);
      if (first.length > 0 && (runs.empty() || first.start < runs.front().start)) runs.insert(runs.begin(), first);
    }
    if (runs.empty()) {
      differencesOrLiteral(a, 0, a.length);
      return;
    }
    differencesOrLiteral(a, 0, runs.front().start);
    for (size_t k = 0; k < runs.size(); ++k) {
      const size_t gapEnd = k + 1 < runs.size() ? runs[k + 1].start : a.length;
      copyWithTail(a, runs[k], gapEnd);
    }
  }

  std::vector<DeltaCommand> take() { return std::move(commands_); }

 private:
  // A copy of the run; the differing bytes up to `gapEnd` follow as its
  // tail, and what does not fit in a tail (all of it or the rest, as
  // tailSplit says) as a difference insert that lines up right behind the
  // tail.
  void copyWithTail(const Alignment& a, const Run& run, size_t gapEnd) {
    const size_t gapStart = run.start + run.length;
    const size_t gap = gapEnd - gapStart;
    const size_t longest = kMaxTailLength;
    const size_t tail = gap <= longest ? gap : options_.tailSplit == TailSplit::Longest ? longest : 0;
    CopyCommand copy;
    copy.position = static_cast<uint32_t>(a.sourceStart + run.start);
    copy.length = static_cast<uint32_t>(run.length);
    copy.tail.assign(target_.begin() + a.targetStart + gapStart, target_.begin() + a.targetStart + gapStart + tail);
    commands_.emplace_back(std::move(copy));
    referenceNext_ = a.sourceStart + gapStart + tail;
    haveReference_ = true;
    const size_t restStart = gapStart + tail;
    if (restStart < gapEnd) insert(a, restStart, gapEnd, InsertMode::Difference);
  }

  // Aligned bytes that no copy precedes in line: differences when the
  // decoder's reference sits exactly at their source, otherwise literal.
  void differencesOrLiteral(const Alignment& a, size_t from, size_t to) {
    if (from == to) return;
    const bool lined = haveReference_ && referenceNext_ == a.sourceStart + from;
    insert(a, from, to, lined ? InsertMode::Difference : InsertMode::Literal);
  }

  // An insert of the alignment's bytes [from, to). Difference inserts never
  // move the decoder's reference, so two in a row line up from the same
  // place; this planner never emits a second one before the next copy.
  void insert(const Alignment& a, size_t from, size_t to, InsertMode mode) {
    InsertCommand insert;
    insert.bytes.assign(target_.begin() + a.targetStart + from, target_.begin() + a.targetStart + to);
    insert.chunkModes = {mode};
    commands_.emplace_back(std::move(insert));
    if (mode == InsertMode::Difference) haveReference_ = false;
  }

  std::span<const uint8_t> source_;
  std::span<const uint8_t> target_;
  PlanOptions options_;
  std::vector<DeltaCommand> commands_;
  size_t referenceNext_ = 0;
  bool haveReference_ = false;
};

// Whether the alignment's equal bytes outnumber its differing ones by less
// than kWeakAlignmentLead.
bool weak(std::span<const uint8_t> source, std::span<const uint8_t> target, const Alignment& a) {
  size_t differing = 0;
  for (size_t k = 0; k < a.length; ++k) differing += source[a.sourceStart + k] != target[a.targetStart + k];
  return a.length - differing < differing + kWeakAlignmentLead;
}

}  // namespace

// Alignments and the unaligned stretches between them, left to right.
std::vector<DeltaCommand> planCommands(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                       const std::vector<Alignment>& alignments, const PlanOptions& options) {
  Planner planner(source, target, options);
  size_t t = 0;
  for (const Alignment& a : alignments) {
    if (a.targetStart < t || size_t{a.targetStart} + a.length > target.size() ||
        size_t{a.sourceStart} + a.length > source.size()) {
      throw std::invalid_argument("alignments overlap or leave the files");
    }
    if (options.weakAlignmentsLiteral && weak(source, target, a)) continue;
    planner.literal(t, a.targetStart);
    planner.alignment(a);
    t = size_t{a.targetStart} + a.length;
  }
  planner.literal(t, target.size());
  return planner.take();
}

}  // namespace ql::qlbuild
