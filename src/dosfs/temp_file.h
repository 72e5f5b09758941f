// The temporary files of a run: the container and the copied delta streams.
#pragma once

#include "dosfs/file_pool.h"

namespace ql {

// A new, empty temporary file "ql" + N in the TMP or TEMP directory, open
// for reading and writing; 0 when none can be made. Where the host can, the
// name goes at once, so that not even a killed run leaves the file behind.
FileHandle createTempFile(FilePool& pool);

}  // namespace ql
