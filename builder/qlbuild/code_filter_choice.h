// The code filter on qlbuild's side (engine/code_filter.h): a step whose
// files are executables has the new code of its literal inserts filtered
// when that packs smaller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format/container_writer.h"
#include "format/delta_stream_writer.h"

namespace ql::qlbuild {

// Where one literal insert chunk of a delta lies: its offset in the insert
// stream, its length, and its place in the version the step makes.
struct LiteralChunk {
  uint32_t streamOffset = 0;
  uint32_t length = 0;
  uint32_t position = 0;
  bool operator==(const LiteralChunk&) const = default;
};

// The literal chunks of `delta`, found by walking its commands as the
// applier's decoder does; `targetLength` is the length the step makes.
std::vector<LiteralChunk> literalChunks(const builder::EncodedDelta& delta, uint32_t targetLength);

// Filters the literal chunks of `delta` in place when that packs them
// smaller, and then sets the filter in `transform`, which it makes (with
// no map) for a step that has none. `kind` is the executable kind of both
// files; 0 leaves the step alone.
void chooseCodeFilter(builder::EncodedDelta& delta, uint32_t targetLength, uint8_t kind,
                      std::optional<builder::CandidateTransform>& transform, unsigned threads);

}  // namespace ql::qlbuild
