// Removal of a temporary folder that a run left, with all that is in it.
#include "platform/posix_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace ql {
namespace {

// A temporary folder mirrors a package's tree; nothing deeper is one.
constexpr int kMaxDepth = 64;

// Empties the directory open as `directory` (which this call closes). Every
// entry is taken by name relative to its own directory, and a directory is
// entered only through O_NOFOLLOW, so a link, or a name swapped for one
// meanwhile, is removed as a link and never followed.
bool emptyDirectory(int directory, int depth) {
  DIR* listing = fdopendir(directory);
  if (listing == nullptr) {
    close(directory);
    return false;
  }
  bool emptied = true;
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (unlinkat(dirfd(listing), name, 0) == 0) continue;
    const int inner = depth < kMaxDepth
                          ? openat(dirfd(listing), name,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                          : -1;
    const bool innerEmptied = inner >= 0 && emptyDirectory(inner, depth + 1);
    if (!innerEmptied || unlinkat(dirfd(listing), name, AT_REMOVEDIR) != 0) emptied = false;
  }
  closedir(listing);
  return emptied;
}

}  // namespace

bool PosixPlatform::removeFolderTree(const char* path) {
  HostName name;
  if (!trees_.resolve(path, name)) return false;
  const int folder = openat(name.directory(), name.leaf(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  return emptyDirectory(folder, 0) && unlinkat(name.directory(), name.leaf(), AT_REMOVEDIR) == 0;
}

}  // namespace ql
