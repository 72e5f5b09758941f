// Finding the payload in the program's own file and checking what a patch
// of ours promises about it before any of its data is read.
#pragma once

#include "container/patch_state.h"

namespace ql {

// Opens the program's own file and reads its trailer and header, and checks
// the integrity record when the header carries one (0, 1, 12, 13). On
// success the own file's position is the first byte of the patch data.
MessageCode locatePayload(ContainerContext& context);

}  // namespace ql
