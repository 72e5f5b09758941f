// qlbuild's delta encoder: suffix-array matching (suffix_matcher.h), command
// choice (command_planner.h) and the patch writer's DeltaStreamWriter for the
// five streams. This file chains them and fixes the decoder parameters they
// agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "format/delta_stream_writer.h"
#include "qlbuild/block_matcher.h"
#include "qlbuild/command_planner.h"
#include "qlbuild/suffix_matcher.h"

namespace ql::qlbuild {

// What the estimates that rank an encoder's choices pack the streams with.
enum class EstimateCodec : uint8_t {
  Deflate,  // libdeflate at level 6 (12 for small deltas)
  Lzma,     // liblzma's fastest preset, with the payload's literal coding
};

struct EncoderOptions {
  MatchOptions match;
  PlanOptions plan;
  // Plan each delta with every one of these minCopy values and keep the
  // one that deflates smallest; empty: plan once with plan.minCopy. Files
  // with many small edits (code with moved addresses) do best with long
  // stretches of zero differences, files with few edits with more copies,
  // and tables with a changed field in every entry of a few hundred bytes
  // (a zip directory's time stamps) with a copy per entry. Large targets
  // are planned once, with the last choice.
  std::vector<uint32_t> minCopyChoices{256, 1024};
  // Tried one after another, along the best alignments, while the shortest
  // minCopy so far plans smallest; empty: never.
  std::vector<uint32_t> shorterMinCopies{64, 32};
  // Where the differing bytes behind a copy go when they pass its tail;
  // unset: by the target's size, whole gaps in the insert stream from
  // wholeGapsFrom bytes on, and the first kMaxTailLength bytes in the tail
  // otherwise. Whole gaps keep a large library's differences in one stream
  // with the zero runs around them; on the small files of a many-file
  // package they cost, though each delta alone comes out smaller: there the
  // deltas of similar files follow one another in the payload and deflate
  // finds them in each other, and a split that changes from file to file
  // breaks those repeats.
  std::optional<TailSplit> tailSplit;
  size_t wholeGapsFrom = size_t{64} << 10;
  // With whole gaps chosen by size, a target that is not large is planned
  // once more along its best alignments with the longest tails, and keeps
  // whichever deflates smaller.
  bool tryLongestTails = true;
  // Targets of at least this size plan every choice with their weak
  // alignments as literal bytes (PlanOptions::weakAlignmentsLiteral), so
  // that the choices pick the margin that suits it: a DLL whose code moved
  // in small pieces does best with a small margin and its weak alignments
  // dropped. Smaller targets keep them: there they are mostly short
  // detours that pay, as on a small library or the files of a time zone
  // package.
  size_t weakAlignmentsLiteralFrom = size_t{1} << 20;
  // Where the best choice dropped its weak alignments, the target is
  // planned once more along the same alignments with them kept, and keeps
  // whichever packs smaller: on libraries with moved addresses they pay,
  // as on a large one whose code moved little. A target with one choice
  // in all (one margin, one plan) is written without estimates and keeps
  // its choice.
  bool tryWeakAlignmentsKept = true;
  // Match each delta with every one of these switch margins as well and
  // keep the alignments that pack smallest; empty: match once with
  // match.switchMargin. Where an alignment ends shifts which bytes become
  // differences, and the margin that suits one file costs another, so each
  // file gets the best of six. Small margins switch to a new alignment
  // sooner, which helps some files as much as it costs others, so 3 and 2
  // join 8 and 6 rather than replace them. Large margins keep an alignment
  // through more changed bytes, which LZMA packs better than the copies
  // they save on some programs. The scans run side by side, share their
  // matches, and the source is sorted only once.
  std::vector<uint32_t> switchMarginChoices{8, 6, 3, 2, 16, 12};
  // The choices above that only targets below outerMarginsBelow bytes are
  // matched with. The smallest and the largest margin pay where a few
  // alignments decide the whole delta (a small library, one time zone);
  // on larger targets the many alignments average out what one margin
  // gains over its neighbours, and there the middle ones pack smallest
  // (bench/RESULTS.md), while each further margin costs a scan and a plan
  // of every minCopy choice with its estimate.
  std::vector<uint32_t> outerMargins{2, 16};
  size_t outerMarginsBelow = size_t{256} << 10;
  // Targets of at least firstMatchFrom bytes are scanned with the margins
  // of firstMatchMarginChoices without picking among equal matches
  // (MatchOptions::pickAmongEqual), as choices ahead of the others: on
  // most programs the pick packs 0.5 to 1 % smaller, but on a library
  // whose code moved little the first match met lines its addresses up
  // better, and on a jimage the tails of margin 6 without it pack
  // smaller. Being first, these alignments are also the ones the
  // executable transform's map comes from. The choices after the first
  // join only from allFirstMatchFrom bytes: margin 6's tails pay on a
  // large archive of many members, and on a program they cost a scan and
  // the plans of every minCopy choice for nothing. Their other margins
  // are largeMarginChoices, without margins 3 and 2, which win only on
  // small files, so that such a target scans and plans no more sets than
  // a small one. On the small files of a package the further choices
  // would only give the estimates more chances to rank wrong.
  std::vector<uint32_t> firstMatchMarginChoices{8, 6};
  std::vector<uint32_t> largeMarginChoices{8, 6, 16, 12};
  size_t firstMatchFrom = size_t{1} << 20;
  size_t allFirstMatchFrom = size_t{32} << 20;
  // Targets over 256 MiB are matched once, with this margin: a large one,
  // since on such programs fewer and longer alignments pack smaller.
  uint32_t largeTargetMargin = 16;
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
  // The payload's codec, so that the choices are ranked by what packs them:
  // deflate and LZMA rank some the other way round.
  EstimateCodec estimates = EstimateCodec::Deflate;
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

// Told the first switch margin's alignments, whether the other margins are
// to be scanned too.
using FurtherMargins = std::function<bool(const std::vector<Alignment>& first)>;

// encodeDelta in its two halves. The first matches the files and returns
// the alignments it chooses among: one set for each switch margin that
// gives a set of its own, in the order of the margins (the given
// alignments alone when options.alignments is set). With `further`, the
// first margin's set alone unless `further` asks for the others, which are
// then scanned with the same matcher.
std::vector<std::vector<Alignment>> alignmentChoices(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                                     const EncoderOptions& options = {},
                                                     const FurtherMargins& further = {});
// The second plans the delta along those sets with every plan choice and
// keeps the one that packs smallest.
builder::EncodedDelta encodeAlong(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                  const std::vector<std::vector<Alignment>>& alignmentSets,
                                  const EncoderOptions& options = {});

}  // namespace ql::qlbuild
