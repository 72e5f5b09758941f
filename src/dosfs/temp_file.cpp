#include "dosfs/temp_file.h"

#include "dosfs/path_helpers.h"

namespace ql {
namespace {

constexpr int kMaxTempNumber = 10000;
// Creations that may fail on a free name before the directory is taken to
// refuse every creation: far more than runs racing for one name lose.
constexpr int kMaxFailuresOnFreeNames = 8;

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
// no one can block every run by putting one thing at ql0. The creation
// itself is exclusive, so two runs that find one name free never share it:
// the one that loses moves on. It may find the name free again when it
// looks, where the host drops a temporary file's name at once and the
// other run did so in between; only failures on free names that repeat
// are the directory's own (missing, closed to us, full) and end the search.
FileHandle createTempFile(FilePool& pool) {
  const DosString directory(tempDirectory(pool.platform()));
  int failuresOnFreeNames = 0;
  for (int32_t number = 0; number <= kMaxTempNumber; ++number) {
    DosString name = directory;
    name.append("\\ql");
    name.append(intToDecimal(number));
    if (pool.nameTaken(name)) continue;
    const FileHandle file = pool.createTemporary(name);
    if (file != 0) return file;
    if (!pool.nameTaken(name) && ++failuresOnFreeNames == kMaxFailuresOnFreeNames) return 0;
  }
  return 0;
}

}  // namespace ql
