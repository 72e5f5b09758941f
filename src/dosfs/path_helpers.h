// Small routines that the passes use around every file they place.
#pragma once

#include <cstdint>

#include "dosfs/dos_string.h"
#include "dosfs/file_pool.h"

namespace ql {

// Makes every directory along a file's path; the last component is the file
// and is never made. Directories that exist are no concern. Returns the
// length of the path's first directory that this call made (every deeper
// one is new too), or 0 when it made none.
size_t makeDirectoriesAlong(FilePool& pool, const DosString& filePath);

// Undoes makeDirectoriesAlong once what it made is empty again: removes
// `path` (when it is an empty directory) and the directories above it,
// from the deepest up to the one of `firstMade` characters, as far as
// they are empty; never one that existed before (0: it made none).
void removeDirectoriesMadeAlong(FilePool& pool, const DosString& path, size_t firstMade);

// Removes the directory holding a file, then each ancestor in turn. The file
// system refuses the ones that are not empty, so exactly the chain of
// directories that the file's removal left empty goes.
void removeEmptyDirectoriesUp(FilePool& pool, const DosString& filePath);

// The same walk for a file below `top` (the path starts with `top`), which
// stops at `top`: neither it nor anything above it is ever removed, even
// when left empty.
void removeEmptyDirectoriesBelow(FilePool& pool, const DosString& filePath, const DosString& top);

// Decimal text of a signed 32-bit number, no padding.
DosString intToDecimal(int32_t value);

}  // namespace ql
