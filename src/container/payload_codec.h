// Turning patch data packed with a codec other than raw deflate (the
// extension block's codec section) into the container, through the host's
// decoder of that codec, part by part.
#pragma once

#include "container/patch_state.h"

namespace ql {

// Decodes the `remaining` bytes of patch data from the own file's position
// into the container (0, 1, 40, or the interrupt's code). Any part that
// does not decode to its length fails with 1 at once.
MessageCode decodePayload(ContainerContext& context, int32_t remaining);

// 0 when every part of the `remaining` bytes of patch data at the own
// file's position decodes to at most kMaxLzmaPartLength bytes of a
// container within kMaxFileLength, else 1: asked before anything is
// decoded or allocated. The own file's position is kept.
MessageCode checkCodecParts(ContainerContext& context, int32_t remaining);

}  // namespace ql
