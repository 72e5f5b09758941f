#include "qlbuild/suffix_encoder.h"

#include <algorithm>
#include <stdexcept>

#include "format/container_writer.h"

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

// The writer plays every command through its decoder model, so comparing its
// output with the target catches a planning mistake before anything else
// sees the delta; the applier's own decoder checks it again later.
builder::EncodedDelta encodeSuffixDelta(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                        const EncoderOptions& options) {
  const std::vector<Alignment> alignments = findAlignments(source, target, options.match);
  const std::vector<builder::DeltaCommand> commands = planCommands(source, target, alignments, options.plan);
  builder::DeltaStreamWriter writer(source, suffixEncoderParams(options.plan));
  for (const builder::DeltaCommand& command : commands) writer.apply(command);
  builder::EncodedDelta delta = writer.finish();
  if (!std::equal(delta.output.begin(), delta.output.end(), target.begin(), target.end())) {
    throw std::logic_error("planned commands do not rebuild the target");
  }
  return delta;
}

}  // namespace ql::qlbuild
