#include "dosfs/temp_file.h"

#include "dosfs/path_helpers.h"

namespace ql {
namespace {

constexpr int kMaxTempNumber = 10000;

// The directory of the temporary files. With neither TMP nor TEMP set, the
// DOS answer would be the root of the drive, which on a host is no place a
// user may write; the host's own temporary directory stands in for it.
const char* tempDirectory(Platform& platform) {
  const char* value = platform.environment("TMP");
  if (value[0] == '\0') value = platform.environment("TEMP");
  if (value[0] == '\0') value = platform.hostTempDirectory();
  return value;
}

}  // namespace

// The temporary directory may be shared with every other user of the host,
// so anything at all standing at a name (a directory, a FIFO, a dangling
// link, a file we cannot read) only moves the search on to the next number:
// no one can block every run by putting one thing at ql0. A creation that
// fails because the name was taken meanwhile moves on as well; one that
// fails for another reason ends the search.
FileHandle createTempFile(FilePool& pool) {
  const DosString directory(tempDirectory(pool.platform()));
  for (int32_t number = 0; number <= kMaxTempNumber; ++number) {
    DosString name = directory;
    name.append("\\ql");
    name.append(intToDecimal(number));
    if (pool.nameTaken(name)) continue;
    const FileHandle file = pool.createTemporary(name);
    if (file != 0 || !pool.nameTaken(name)) return file;
  }
  return 0;
}

}  // namespace ql
