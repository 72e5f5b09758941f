// Reading the container: everything after the patch opening stage reads the
// inflated patch front to back through the container file's position.
#pragma once

#include <cstdint>

#include "container/patch_state.h"

namespace ql {

// Reads exactly `count` bytes at the cursor; a count of 0 succeeds.
bool readContainer(ContainerContext& context, void* buffer, uint32_t count);

// Reads one counted name (a length byte L, then L bytes; the name ends at
// the first zero byte). Always consumes 1 + L bytes. On false the name must
// not be used.
bool readCountedName(ContainerContext& context, DosString& name);

// The bytes up to, not including, the first zero byte (at most 255).
DosString stringFromTerminated(const uint8_t* bytes, size_t count);

}  // namespace ql
