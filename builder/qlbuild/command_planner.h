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

struct PlanOptions {
  // Shortest run of equal bytes worth a copy command of its own; shorter
  // runs travel as zero differences. A copy costs a length, a distance and a
  // tail-length byte that deflate can hardly shrink, while a run of zero
  // differences deflates to a byte or two per 258; on real binaries the
  // patch shrinks up to about 512 and stays flat beyond.
  uint32_t minCopy = 512;
  // Block size of insert runs (the decoder's chunking).
  uint8_t blockSize = 255;
};

// The commands that rebuild `target` from `source` along the alignments.
// Every copy carries its own tail length, so the deltas they go into use a
// tail period of 1 and added (not literal) tails.
std::vector<builder::DeltaCommand> planCommands(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                                const std::vector<Alignment>& alignments,
                                                const PlanOptions& options = {});

}  // namespace ql::qlbuild
