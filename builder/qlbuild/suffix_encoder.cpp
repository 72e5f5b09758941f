#include "qlbuild/suffix_encoder.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "format/container_writer.h"
#include "qlbuild/strong_deflate.h"

namespace ql::qlbuild {

// Tail period 1 gives every copy its own tail length, which the planner
// chooses per copy; deltaFlags 0: added tails, no reach into the output.
builder::DeltaParams suffixEncoderParams(const PlanOptions& plan) {
  builder::DeltaParams params;
  params.tailPeriod = 1;
  params.deltaFlags = 0;
  params.blockSize = plan.blockSize;
  return params;
}

namespace {

// Larger targets are planned once, with the last (longest) minCopy choice:
// their second plan would hold another copy of the streams at the builder's
// peak of memory, and on such files the choices differ by under 1 %.
constexpr size_t kOneChoiceAbove = 32u << 20;

// The writer plays every command through its decoder model, so comparing its
// output with the target catches a planning mistake before anything else
// sees the delta; the applier's own decoder checks it again later.
builder::EncodedDelta planAndWrite(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                   const std::vector<Alignment>& alignments, const PlanOptions& plan) {
  std::vector<builder::DeltaCommand> commands = planCommands(source, target, alignments, plan);
  builder::DeltaStreamWriter writer(source, suffixEncoderParams(plan));
  for (const builder::DeltaCommand& command : commands) writer.apply(command);
  std::vector<builder::DeltaCommand>().swap(commands);  // their bytes are in the writer now
  builder::EncodedDelta delta = writer.release();
  if (!std::equal(delta.output.begin(), delta.output.end(), target.begin(), target.end())) {
    throw std::logic_error("planned commands do not rebuild the target");
  }
  // The output is the target, which the caller has; a large file's copy
  // would only raise the builder's peak memory.
  builder::Bytes().swap(delta.output);
  return delta;
}

// The five streams as they follow one another in the container.
size_t estimatedPatchBytes(const builder::EncodedDelta& delta) {
  builder::Bytes all;
  builder::DeltaStreams streams = delta.streams;
  for (int j = 0; j < builder::kStreamCount; ++j) {
    const builder::Bytes& stream = streams.stream(j);
    all.insert(all.end(), stream.begin(), stream.end());
  }
  return estimateDeflatedSize(all);
}

}  // namespace

// Matching is done once; only the cheap planning runs per choice.
builder::EncodedDelta encodeSuffixDelta(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                        const EncoderOptions& options) {
  const std::vector<Alignment> alignments = findAlignments(source, target, options.match);
  if (options.minCopyChoices.size() < 2 || target.size() > kOneChoiceAbove) {
    PlanOptions plan = options.plan;
    if (!options.minCopyChoices.empty()) plan.minCopy = options.minCopyChoices.back();
    return planAndWrite(source, target, alignments, plan);
  }
  std::optional<builder::EncodedDelta> best;
  size_t bestBytes = 0;
  for (uint32_t minCopy : options.minCopyChoices) {
    PlanOptions plan = options.plan;
    plan.minCopy = minCopy;
    builder::EncodedDelta delta = planAndWrite(source, target, alignments, plan);
    const size_t bytes = estimatedPatchBytes(delta);
    if (!best || bytes < bestBytes) {
      best = std::move(delta);
      bestBytes = bytes;
    }
  }
  return std::move(*best);
}

}  // namespace ql::qlbuild
