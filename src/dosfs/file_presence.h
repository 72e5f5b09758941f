// Whether anything stands at a path.
#pragma once

#include "dosfs/dos_string.h"
#include "dosfs/file_pool.h"

namespace ql {

// A file is there when it opens or when its name can be seen.
bool present(FilePool& pool, const DosString& path);

}  // namespace ql
