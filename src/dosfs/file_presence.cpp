/*
 * Queries the pool for a path, trying nameExists only after fileExists fails.
 */
#include "dosfs/file_presence.h"

namespace ql {

bool present(FilePool& pool, const DosString& path) {
  return pool.fileExists(path) || pool.nameExists(path);
}

}  // namespace ql
