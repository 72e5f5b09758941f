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

// Filters the literal chunks of `delta` in place when that packs them
// smaller, and then sets the filter in `transform`, which it makes (with
// no map) for a step that has none. `kind` is the executable kind of both
// files; 0 leaves the step alone.
void chooseCodeFilter(builder::EncodedDelta& delta, uint32_t targetLength, uint8_t kind,
                      std::optional<builder::CandidateTransform>& transform, unsigned threads);

}  // namespace ql::qlbuild
