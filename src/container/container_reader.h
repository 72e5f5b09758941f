// Reading the container: everything after the patch opening stage reads the
// inflated patch front to back through the container file's position.
#pragma once

#include <cstdint>

#include "container/patch_state.h"

namespace ql {

// The cursor: the container position the next read starts at.
uint32_t containerCursor(ContainerContext& context);

// Reads exactly `count` bytes at the cursor; a count of 0 succeeds.
bool readContainer(ContainerContext& context, void* buffer, uint32_t count);

// Reads one counted name (a length byte L, then L bytes; the name ends at
// the first zero byte). Always consumes 1 + L bytes. On false the name must
// not be used.
bool readCountedName(ContainerContext& context, DosString& name);

}  // namespace ql
