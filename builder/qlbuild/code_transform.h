// The reference transform on qlbuild's side: for a step whose source is an
// executable, a map of how the file moved is made from the encoder's own
// alignments, the source is corrected through the applier's scanner
// (engine/reference_scanner.h), and the target is encoded against that
// prediction. The transform is kept only when the step comes out smaller
// with it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "format/container_writer.h"
#include "format/delta_stream_writer.h"
#include "qlbuild/delta_encoder.h"

namespace ql::qlbuild {

// The executable kind of a file (common/reference_transform.h); 0 for any
// file the scanner does not know.
uint8_t executableKindOf(std::span<const uint8_t> file);

// The map that the matches imply, in image offsets: each match's stretch
// of the old image moves to its place in the new one. Short matches are
// left out, the rest clipped where they overlap, neighbours with one shift
// joined, and the map thinned until it holds at most kMaxReferenceRanges
// ranges. Empty when the two files are not executables of one kind.
std::vector<ReferenceRange> mapFromMatches(std::span<const builder::MatchedSpan> matches,
                                           std::span<const uint8_t> source, std::span<const uint8_t> target);

// The source as the applier's view shows it under `map`; `changed`
// receives how many references the map changes.
builder::Bytes correctedSource(std::span<const uint8_t> source, std::span<const ReferenceRange> map,
                               uint32_t& changed, unsigned threads = 1);

// One step's delta and, when the step is encoded through the transform
// because that comes out smaller, the transform it needs (the delta's
// source fields are then those of the real source).
struct EncodedStep {
  builder::EncodedDelta delta;
  std::optional<builder::CandidateTransform> transform;
};

// A source that the caller can let go of while the target is encoded
// against its prediction, which needs no byte of it, and take back when
// the source is needed again: a program's build then holds two versions
// and the prediction rather than three files.
struct SourceSetAside {
  std::function<void()> release;
  std::function<std::span<const uint8_t>()> takeBack;
};

// The delta from `source` to `target`, through the transform when
// `transforms` allows it and it pays; with `codeFilter` too, its new code
// filtered where that pays (code_filter_choice.h). With `aside`, `source`
// may be released on the way; the caller takes it back (takeBack) before
// it reads it again.
EncodedStep encodedStep(std::span<const uint8_t> source, std::span<const uint8_t> target,
                        const EncoderOptions& options, bool transforms, bool codeFilter = true,
                        const SourceSetAside* aside = nullptr);

// What a delta is expected to cost in the patch: its streams deflated.
size_t estimatedStepBytes(const builder::EncodedDelta& delta, unsigned threads);

}  // namespace ql::qlbuild
