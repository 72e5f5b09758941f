// Command choice, the second stage of qlbuild's encoder: turns alignments
// into decoder commands. Inside an alignment, long runs of equal bytes become
// copies; the few bytes that differ between them become the copy's tail or a
// difference insert, stored as differences against the aligned old bytes, so
// they are mostly zeros and compress well. Target bytes outside every
// alignment become literal inserts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/delta_stream_writer.h"
#include "qlbuild/suffix_matcher.h"

namespace ql::qlbuild {

// Where the differing bytes behind a copy go when they do not all fit in its
// tail of at most 255 bytes.
enum class TailSplit : uint8_t {
  // The first 255 bytes in the tail, the rest in a difference insert.
  Longest,
  // All of them in a difference insert, the tail left empty: a long gap then
  // stays in one stream with the zero runs around it, where deflate finds
  // its repeats (libc's delta 0.2 % smaller, libcrypto's 0.7 %).
  WholeOrNothing,
};

struct PlanOptions {
  // Shortest run of equal bytes worth a copy command of its own; shorter
  // runs travel as zero differences. A copy costs a length, a distance and a
  // tail-length byte that deflate can hardly shrink, while a run of zero
  // differences deflates to a byte or two per 258; on real binaries the
  // patch shrinks up to about 512 and stays flat beyond.
  uint32_t minCopy = 512;
  TailSplit tailSplit = TailSplit::WholeOrNothing;
  // Block size of insert runs (the decoder's chunking).
  uint8_t blockSize = 255;
  // Alignments whose equal bytes do not outnumber their differing ones by
  // kWeakAlignmentLead go in as literal bytes: new code packs to about
  // half its size, a difference that is not zero costs about a byte, and
  // an alignment's command and the jump to it some twelve. On a DLL whose
  // code moved in many small pieces this saves 1.6 %; on libraries with
  // moved addresses those alignments pay, so encoders try both.
  bool weakAlignmentsLiteral = false;
};

inline constexpr uint32_t kWeakAlignmentLead = 24;

// The commands that rebuild `target` from `source` along the alignments.
// Every copy carries its own tail length, so the deltas they go into use a
// tail period of 1 and added (not literal) tails.
std::vector<builder::DeltaCommand> planCommands(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                                const std::vector<Alignment>& alignments,
                                                const PlanOptions& options = {});

}  // namespace ql::qlbuild
