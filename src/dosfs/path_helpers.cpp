#include "dosfs/path_helpers.h"

namespace ql {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

void makeDirectoriesAlong(FilePool& pool, const DosString& filePath) {
  if (filePath.wasCut()) return;
  DosString accumulated;
  for (size_t i = 0; i < filePath.size(); ++i) {
    const char c = filePath[i];
    if (isSeparator(c)) {
      if (!accumulated.empty()) pool.makeDirectory(accumulated);
      accumulated.append('/');
    } else {
      accumulated.append(c);
    }
  }
}

void removeEmptyDirectoriesUp(FilePool& pool, const DosString& filePath) {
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
    pool.removeDirectory(directory);
    current = directory;
  }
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
