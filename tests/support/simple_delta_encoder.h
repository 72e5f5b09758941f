// The tests' own delta encoder: greedy matching over a hash of 8-byte
// windows, then copies and inserts, always a valid delta. Its stages
// (matching, command choice, stream writing) are open to the tests, which
// build deltas of a chosen shape with them; qlbuild's encoder is
// builder/qlbuild/delta_encoder.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/bytes.h"
#include "format/delta_stream_writer.h"

namespace ql::builder {

struct EncodeOptions {
  // Let copies read the output already written (`deltaFlags` bit 0).
  bool reachIntoOutput = true;
  uint8_t blockSize = 64;
  uint16_t tailPeriod = 0;
  // How inserted bytes are stored; Difference falls back to Literal for a
  // chunk whose reference bytes the decoder could not read.
  InsertMode insertMode = InsertMode::Literal;
  size_t minMatch = 8;  // shortest copy worth a command; at least 8
  int maxChain = 64;    // candidates examined per position
};

// A stretch of the target found in the reference space: target bytes
// [targetPosition, targetPosition + length) equal the reference bytes from
// `referencePosition`, and the decoder can copy them from there.
struct Match {
  uint32_t targetPosition = 0;
  uint32_t referencePosition = 0;
  uint32_t length = 0;
};

// Non-overlapping matches in ascending target order.
std::vector<Match> findMatches(std::span<const uint8_t> source, std::span<const uint8_t> target,
                               const EncodeOptions& options = {});

// Copies for the matches and inserts for the gaps between them.
std::vector<DeltaCommand> chooseCommands(std::span<const uint8_t> source, std::span<const uint8_t> target,
                                         const std::vector<Match>& matches, const EncodeOptions& options = {});

// Runs the commands through a DeltaStreamWriter.
EncodedDelta writeDelta(std::span<const uint8_t> source, const std::vector<DeltaCommand>& commands,
                        const DeltaParams& params);

// The `deltaFlags`, `tailPeriod` and `blockSize` the options stand for.
DeltaParams paramsFor(const EncodeOptions& options);

// All three stages; checks that the delta rebuilds `target` exactly and
// throws std::logic_error if it does not.
EncodedDelta encodeSimpleDelta(std::span<const uint8_t> source, std::span<const uint8_t> target,
                         const EncodeOptions& options = {});

}  // namespace ql::builder
