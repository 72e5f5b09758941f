#include "dosfs/path_helpers.h"

namespace ql {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Removes the directories above a file from the deepest up, as long as they
// are longer than `kept` characters: the first `kept` characters of the
// path name a directory that stays.
void removeEmptyDirectoriesWithin(FilePool& pool, const DosString& filePath, size_t kept) {
  if (filePath.wasCut()) return;
  DosString current = filePath;
  for (;;) {
    size_t cut = current.size();
    while (cut > 0 && !isSeparator(current[cut - 1])) --cut;
    if (cut == 0) return;  // no separator: nothing above
    DosString directory;
    for (size_t i = 0; i + 1 < cut; ++i) {
      directory.append(isSeparator(current[i]) ? '\\' : current[i]);
    }
    if (directory.empty()) return;  // the root of the drive itself
    // The directory that stays, also spelt with a separator at its end.
    size_t length = directory.size();
    while (length > 0 && directory[length - 1] == '\\') --length;
    if (length <= kept) return;
    pool.removeDirectory(directory);
    current = directory;
  }
}

// Hands each directory level of a file's path to `visit` with its number,
// shallowest first; `visit` returns false to stop.
template <typename Visit>
void forEachLevel(const DosString& filePath, Visit visit) {
  DosString accumulated;
  int level = 0;
  for (size_t i = 0; i < filePath.size(); ++i) {
    const char c = filePath[i];
    if (isSeparator(c)) {
      if (!accumulated.empty() && !visit(level++, accumulated)) return;
      accumulated.append('/');
    } else {
      accumulated.append(c);
    }
  }
}

}  // namespace

MadeLevels makeDirectoriesAlong(FilePool& pool, const DosString& filePath) {
  if (filePath.wasCut()) return 0;
  MadeLevels made = 0;
  forEachLevel(filePath, [&](int level, const DosString& directory) {
    if (pool.makeDirectory(directory) == DirectoryMade::Made && level < kMaxMadeLevels) {
      made |= MadeLevels{1} << level;
    }
    return true;
  });
  return made;
}

int directoryLevels(const DosString& filePath) {
  int count = 0;
  forEachLevel(filePath, [&](int, const DosString&) { return ++count, true; });
  return count;
}

void removeDirectoriesMadeAlong(FilePool& pool, const DosString& filePath, MadeLevels made) {
  if (filePath.wasCut()) return;
  for (int deepest = kMaxMadeLevels - 1; deepest >= 0; --deepest) {
    if ((made & (MadeLevels{1} << deepest)) == 0) continue;
    forEachLevel(filePath, [&](int level, const DosString& directory) {
      if (level < deepest) return true;
      pool.removeDirectory(directory);
      return false;
    });
  }
}

void removeEmptyDirectoriesUp(FilePool& pool, const DosString& filePath) {
  removeEmptyDirectoriesWithin(pool, filePath, 0);
}

void removeEmptyDirectoriesBelow(FilePool& pool, const DosString& filePath, const DosString& top) {
  size_t kept = top.size();
  while (kept > 0 && isSeparator(top[kept - 1])) --kept;
  // An empty top is the current directory, which a relative path's walk
  // never reaches anyway.
  removeEmptyDirectoriesWithin(pool, filePath, kept);
}

DosString intToDecimal(int32_t value) {
  char digits[12];
  int count = 0;
  // Work on the magnitude as unsigned so that INT32_MIN has one too.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value)
                                 : static_cast<uint32_t>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  DosString text;
  if (value < 0) text.append('-');
  while (count > 0) text.append(digits[--count]);
  return text;
}

}  // namespace ql
