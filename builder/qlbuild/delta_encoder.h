// qlbuild's delta encoder: suffix-array matching (suffix_matcher.h), command
// choice (command_planner.h) and the patch writer's DeltaStreamWriter for the
// five streams. This file chains them and fixes the decoder parameters they
// agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format/delta_stream_writer.h"
#include "qlbuild/block_matcher.h"
#include "qlbuild/command_planner.h"
#include "qlbuild/suffix_matcher.h"

namespace ql::qlbuild {

struct EncoderOptions {
  MatchOptions match;
  PlanOptions plan;
  // Plan each delta with every one of these minCopy values and keep the
  // one that deflates smallest; empty: plan once with plan.minCopy. Files
  // with many small edits (code with moved addresses) do best with long
  // stretches of zero differences, files with few edits with more copies,
  // and tables with a changed field in every entry of a few hundred bytes
  // (a zip directory's time stamps) with a copy per entry.
  // Targets over 32 MiB are planned once, with the last choice.
  std::vector<uint32_t> minCopyChoices{256, 1024};
  // Tried one after another, along the best alignments, while the shortest
  // minCopy so far plans smallest; empty: never.
  std::vector<uint32_t> shorterMinCopies{64, 32};
  // Where the differing bytes behind a copy go when they pass its tail;
  // unset: by the target's size, whole gaps in the insert stream from
  // wholeGapsFrom bytes to 256 MiB, the first 255 in the tail otherwise.
  // Whole gaps keep a large library's differences in one stream with the
  // zero runs around them (libcrypto's delta 0.7 % smaller, libc's 0.2 %);
  // on the small files of a many-file package they cost up to 2 %, though
  // each delta alone comes out smaller: there the deltas of similar files
  // follow one another in the payload and deflate finds them in each other,
  // and a split that changes from file to file breaks those repeats.
  std::optional<TailSplit> tailSplit;
  size_t wholeGapsFrom = size_t{64} << 10;
  // With whole gaps chosen by size, a target of up to 32 MiB is planned
  // once more along its best alignments with the first 255 bytes in the
  // tail, and keeps whichever deflates smaller.
  bool tryLongestTails = true;
  // Match each delta with every one of these switch margins as well and
  // keep the alignments that deflate smallest; empty: match once with
  // match.switchMargin. Where an alignment ends shifts which bytes become
  // differences, and the margin that suits one file costs another a few
  // percent (a large library gained 2.7 % with 6, another lost 2.5 %), so
  // each file gets the best of four. Small margins switch to a new
  // alignment sooner; on one library of a TLS package a margin of 2 saved
  // 2 % of the patch, on others it costs as much, so 3 and 2 join 8 and 6
  // rather than replace them (corpus: every pair shrank, by 0.04 to 2.2 %).
  // The scans run side by side and the source is sorted only once.
  // Targets over 256 MiB are matched once, with the first margin.
  std::vector<uint32_t> switchMarginChoices{8, 6, 3, 2};
  // Sources and targets of at least this size are matched through their
  // block matches first (block_matcher.h); smaller ones sort the whole
  // source, which is quick at that size and finds a little more.
  size_t blockMatchFrom = size_t{8} << 20;
  BlockMatchOptions blocks;
  // The target is scanned in parts of this size side by side; each part
  // starts its scan afresh, which costs a few bytes at every border.
  size_t scanPartSize = size_t{8} << 20;
  // Threads for the block pass and the scans (0: every core this process
  // may use); the delta is the same for any number.
  unsigned threads = 0;
  // When set, the delta is planned along these alignments instead of
  // matching the source afresh: for a source that differs from one
  // already matched only in a few bytes at the same places (a prediction
  // of the new version), whose alignments still hold.
  const std::vector<builder::MatchedSpan>* alignments = nullptr;
};

// The decoder parameters of every delta this encoder writes: one tail length
// per copy, tails added to the old bytes, references in the source only.
builder::DeltaParams deltaEncoderParams(const PlanOptions& plan);

// A delta that turns `source` into `target`, for any pair of files below
// 2 GiB, empty and identical ones included. Throws std::logic_error when the
// writer's model of the decoder does not reproduce `target`. The returned
// delta's `output` is left empty, since it equals `target`; its `matches`
// are the alignments its commands were planned along.
builder::EncodedDelta encodeDelta(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                        const EncoderOptions& options = {});

}  // namespace ql::qlbuild
