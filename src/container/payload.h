// The payload behind the program image, and the temporary container that
// the patch stream is inflated into.
//
// File layout: program image, PatchHeader (78 bytes), patch data, then the
// 8-byte PatchTrailer that ends the file and tells where the header starts.
#pragma once

#include "container/patch_state.h"
#include "container/step_transform.h"

namespace ql {

// The patch opening stage: finds and inflates the payload, then shows the
// introduction. Returns the first failing code, or 0.
MessageCode openPatch(ContainerContext& context);

// The patch opening stage without the introduction: finds, checks and
// inflates the payload, for a reader that shows the patch instead of
// running it. Returns the first failing code, or 0.
MessageCode unpackPatch(ContainerContext& context);

// The execute bits that the builder saw on the file of the record at
// `recordIndex` (all roots, list order), from the extension block; 0 when
// the patch carries none for it.
uint8_t recordExecuteBits(ContainerContext& context, uint32_t recordIndex);

// Where the extension block's reference-transforms section lies in the own
// file; false when the patch has none.
bool findTransformsSection(ContainerContext& context, uint32_t& position, uint32_t& length);

// The reference transform of candidate `candidateIndex` of the record at
// `recordIndex`, from the extension block; `transform.kind` stays 0 when
// the step has none. msg::PatchCorrupted when it cannot be read.
MessageCode loadStepTransform(ContainerContext& context, uint32_t recordIndex, uint32_t candidateIndex,
                              StepTransform& transform);

// Closes the program's own file and closes and deletes the container.
void closePatch(ContainerContext& context);

}  // namespace ql
