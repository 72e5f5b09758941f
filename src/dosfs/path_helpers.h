// Small routines that the passes use around every file they place.
#pragma once

#include <cstdint>

#include "dosfs/dos_string.h"
#include "dosfs/file_pool.h"

namespace ql {

// The directory levels of a file's path that a run made: bit k stands for
// the path up to its (k+1)-th separator. A level is told by its place in
// the path, never by how long its name is: with "new\..\old" the third
// level is "old", which was there before, however long "new" is. Levels
// beyond the 32nd are never noted, and so never removed.
using MadeLevels = uint32_t;
inline constexpr int kMaxMadeLevels = 32;

// Makes every directory along a file's path; the last component is the file
// and is never made. Directories that exist are no concern. Returns the
// levels this call made.
MadeLevels makeDirectoriesAlong(FilePool& pool, const DosString& filePath);

// The number of directory levels above the file of `filePath`, counted as
// makeDirectoriesAlong counts them.
int directoryLevels(const DosString& filePath);

// Undoes makeDirectoriesAlong once what it made is empty again: removes,
// from the deepest up, each level of `filePath` that `made` names, as far
// as they are empty; never one that existed before.
void removeDirectoriesMadeAlong(FilePool& pool, const DosString& filePath, MadeLevels made);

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
