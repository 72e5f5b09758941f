// Moving bulk data out of the container: the delta streams into their
// temporary files, and the content of new files into their staged copies.
#pragma once

#include <cstdint>

#include "container/patch_state.h"
#include "dosfs/file_pool.h"

namespace ql {

// Copies the next `length` bytes at the container cursor to `file` at its
// current position. False at the first read or write that fails; a length
// of 0 (or less) succeeds without touching either file.
bool copyContainerToFile(ContainerContext& context, int32_t length,
                         FileHandle file);

}  // namespace ql
