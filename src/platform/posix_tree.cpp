#include "platform/posix_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/run_journal_format.h"
#include "platform/posix_platform.h"

namespace ql {
namespace {

// Whether the kernel has openat2; cleared at its first ENOSYS.
bool gHasOpenat2 = true;

bool isTempFolderName(const char* name, size_t length) {
  const size_t prefix = std::strlen(kTempFolderPrefix);
  const size_t suffix = std::strlen(kTempFolderSuffix);
  if (length <= prefix + suffix || strncasecmp(name, kTempFolderPrefix, prefix) != 0 ||
      strncasecmp(name + length - suffix, kTempFolderSuffix, suffix) != 0) {
    return false;
  }
  for (size_t i = prefix; i < length - suffix; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The component of `path` that starts at `at` and its length.
size_t componentLength(const char* at) {
  size_t length = 0;
  while (at[length] != '\0' && at[length] != '/') ++length;
  return length;
}

// Opens the directory `name` in `directory` for further walks (O_PATH:
// search permission is all a walk needs, as for the kernel's own).
int openLevel(int directory, const char* name, bool follow) {
  return openat(directory, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

// A link among the tree's own directories: followed only where it stands
// in a directory nobody else can change, to a directory of the same kind.
int followLink(int directory, const char* name) {
  struct stat status;
  if (fstat(directory, &status) != 0 || !privateDirectory(status) ||
      fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(status.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  const int next = openLevel(directory, name, true);
  if (next < 0) return -1;
  if (fstat(next, &status) != 0 || !privateDirectory(status)) {
    close(next);
    errno = ELOOP;
    return -1;
  }
  return next;
}

// The directories from `directory` down along `rest` (a relative path of
// directories only), with no link at any level and never above
// `directory`: in one call where the kernel has openat2.
int openBeneath(int directory, const char* rest) {
  if (!gHasOpenat2) return -2;
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long opened = syscall(SYS_openat2, directory, rest, &how, sizeof how);
  if (opened >= 0) return static_cast<int>(opened);
  if (errno == ENOSYS) {
    gHasOpenat2 = false;
    return -2;
  }
  return -1;
}

}  // namespace

// Whether a directory lets a user other than root change its entries. A
// sticky directory of root's open to all (as /tmp is) lets others make
// names in it but not touch root's: it is safe on the way to an entry of
// root's, though not as the place where the run itself works.
bool othersMayChange(const struct stat& directory, const struct stat* below) {
  if (directory.st_uid != 0) return true;
  const bool groupWrites = (directory.st_mode & S_IWGRP) != 0 && directory.st_gid != 0;
  const bool allWrite = (directory.st_mode & S_IWOTH) != 0;
  if (!groupWrites && !allWrite) return false;
  const bool sticky = (directory.st_mode & S_ISVTX) != 0;
  return !(sticky && below != nullptr && below->st_uid == 0);
}

bool privateDirectory(const struct stat& status) {
  const uid_t self = geteuid();
  if (status.st_uid != 0 && status.st_uid != self) return false;
  if ((status.st_mode & S_IWOTH) != 0) return false;
  return (status.st_mode & S_IWGRP) == 0 || status.st_gid == 0;
}

HostName::~HostName() {
  if (ownsDirectory_) close(directory_);
}

TreeAnchors::~TreeAnchors() {
  for (Anchor& anchor : anchors_) drop(anchor);
}

void TreeAnchors::drop(Anchor& anchor) {
  if (anchor.descriptor >= 0) close(anchor.descriptor);
  std::free(anchor.path);
  anchor = Anchor{};
}

bool TreeAnchors::add(const char* host, int descriptor, bool tree, bool strict) {
  for (Anchor& anchor : anchors_) {
    if (anchor.path != nullptr) continue;
    anchor.path = strdup(host);
    if (anchor.path == nullptr) return false;
    anchor.length = std::strlen(host);
    while (anchor.length > 1 && anchor.path[anchor.length - 1] == '/') anchor.path[--anchor.length] = '\0';
    anchor.descriptor = descriptor;
    anchor.tree = tree;
    anchor.strict = strict;
    return true;
  }
  return false;
}

// The anchor with the longest path that is a proper prefix of `host` (at a
// component boundary); with `withDescriptor`, only those held open.
TreeAnchors::Anchor* TreeAnchors::longestMatch(const char* host, bool withDescriptor) {
  Anchor* best = nullptr;
  for (Anchor& anchor : anchors_) {
    if (anchor.path == nullptr || (withDescriptor && anchor.descriptor < 0)) continue;
    const size_t length = anchor.length;
    const bool rootAnchor = length == 1 && anchor.path[0] == '/';
    if (std::strncmp(host, anchor.path, length) != 0) continue;
    if (!rootAnchor && host[length] != '/') continue;
    if (host[rootAnchor ? 1 : length + 1] == '\0') continue;
    if (best == nullptr || length > best->length) best = &anchor;
  }
  return best;
}

// The directory that holds the tree is resolved once, as the user gave it;
// from then on every level of what it resolved to is opened without
// following a link, so that a level swapped for one since is found out.
// The tree itself is opened without following a link either, unless the
// link stands in a directory that nobody else can change. A run as root
// also finds here a level that another user took over since the
// directories were looked at before the run.
int TreeAnchors::openTree(const char* host) {
  char parent[PATH_MAX];
  char resolved[PATH_MAX];
  const char* slash = std::strrchr(host, '/');
  const char* last = slash != nullptr ? slash + 1 : host;
  const bool plainLast = *last != '\0' && std::strcmp(last, ".") != 0 && std::strcmp(last, "..") != 0;
  if (plainLast) {
    const size_t length = slash == nullptr ? 0 : (slash == host ? 1 : static_cast<size_t>(slash - host));
    if (length >= sizeof parent) return -1;
    std::memcpy(parent, length == 0 ? "." : host, length == 0 ? 1 : length);
    parent[length == 0 ? 1 : length] = '\0';
  }
  if (realpath(plainLast ? parent : host, resolved) == nullptr) return -1;
  int current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return -1;
  const bool root = geteuid() == 0;
  struct stat above;
  const auto refuse = [&] {
    close(current);
    return -2;
  };
  if (fstat(current, &above) != 0) return refuse();
  for (char* at = resolved + 1; *at != '\0';) {
    const size_t length = componentLength(at);
    const bool end = at[length] == '\0';
    at[length] = '\0';
    const int next = openLevel(current, at, false);
    close(current);
    current = next;
    struct stat below;
    if (current < 0) return -2;
    if (fstat(current, &below) != 0 || (root && othersMayChange(above, &below))) return refuse();
    above = below;
    if (end) break;
    at += length + 1;
  }
  // The tree itself, open for reading (the lock needs that).
  int tree = plainLast ? openat(current, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                       : openat(current, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tree < 0 && plainLast && (errno == ELOOP || errno == ENOTDIR) && privateDirectory(above)) {
    tree = openat(current, last, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  struct stat status;
  if (tree < 0 || fstat(tree, &status) != 0 || (root && othersMayChange(above, &status)) ||
      (root && othersMayChange(status, nullptr))) {
    if (tree >= 0) close(tree);
    return refuse();
  }
  close(current);
  // The lock's descriptor stays the caller's; the tree holds a copy.
  const int held = fcntl(tree, F_DUPFD_CLOEXEC, 0);
  if (held < 0 || !add(host, held, true, false)) {
    if (held >= 0) close(held);
    close(tree);
    return -1;
  }
  return tree;
}

void TreeAnchors::closeTree(int descriptor) {
  struct stat lock;
  if (fstat(descriptor, &lock) != 0) return;
  for (Anchor& anchor : anchors_) {
    struct stat held;
    if (!anchor.tree || anchor.descriptor < 0 || fstat(anchor.descriptor, &held) != 0 ||
        held.st_dev != lock.st_dev || held.st_ino != lock.st_ino) {
      continue;
    }
    const size_t length = anchor.length;
    const char* path = anchor.path;
    for (Anchor& inner : anchors_) {
      if (&inner != &anchor && inner.path != nullptr && !inner.tree &&
          std::strncmp(inner.path, path, length) == 0 && inner.path[length] == '/') {
        drop(inner);
      }
    }
    drop(anchor);
    return;
  }
}

void TreeAnchors::keepPrivate(const char* host) {
  for (const Anchor& anchor : anchors_) {
    if (anchor.path != nullptr && std::strcmp(anchor.path, host) == 0) return;
  }
  add(host, -1, false, true);
}

// Holds a private folder once it is there as a directory of the run's own
// user; any other thing at its name is no folder of ours.
void TreeAnchors::holdFolder(Anchor& folder, int directory, const char* leaf) {
  const int held = openat(directory, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return;
  struct stat status;
  if (fstat(held, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
    close(held);
    return;
  }
  folder.descriptor = held;
}

bool TreeAnchors::walk(const Anchor& from, HostName& name, size_t strictFrom) {
  int current = from.descriptor;
  bool owned = false;
  const auto fail = [&] {
    if (owned) close(current);
    return false;
  };
  size_t at = from.length + (from.length == 1 && from.path[0] == '/' ? 0 : 1);
  char component[NAME_MAX + 1];
  for (;;) {
    while (name.host_[at] == '/') ++at;
    const size_t length = componentLength(name.host_ + at);
    if (name.host_[at + length] == '\0') break;  // the last component
    if (length > NAME_MAX) return fail();
    std::memcpy(component, name.host_ + at, length);
    component[length] = '\0';
    const bool strict = at >= strictFrom;
    int next = -1;
    if (std::strcmp(component, ".") == 0) {
      at += length;
      continue;
    }
    if (std::strcmp(component, "..") == 0) {
      errno = EACCES;
      return fail();
    }
    if (strict) {
      // Every level from here on in one call, where the kernel can.
      size_t end = at + length;
      size_t leafStart = end;
      for (size_t i = end; name.host_[i] != '\0'; ++i) {
        if (name.host_[i] == '/' && name.host_[i + 1] != '/' && name.host_[i + 1] != '\0') leafStart = i + 1;
      }
      char rest[kMaxPathLength + 1];
      const size_t restLength = leafStart - at;
      std::memcpy(rest, name.host_ + at, restLength);
      rest[restLength] = '\0';
      next = openBeneath(current, rest);
      if (next >= 0) {
        if (owned) close(current);
        current = next;
        owned = true;
        at = leafStart;
        break;
      }
      if (next == -1) return fail();
      next = openLevel(current, component, false);
    } else {
      next = openLevel(current, component, false);
      if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) next = followLink(current, component);
    }
    if (next < 0) return fail();
    if (owned) close(current);
    current = next;
    owned = true;
    at += length;
  }
  while (name.host_[at] == '/') ++at;
  const char* leaf = name.host_ + at;
  if (*leaf == '\0' || std::strcmp(leaf, "..") == 0 || std::strcmp(leaf, ".") == 0) return fail();
  name.directory_ = current;
  name.ownsDirectory_ = owned;
  name.leaf_ = leaf;
  name.strict_ = at >= strictFrom;
  return true;
}

bool TreeAnchors::resolve(const char* dosPath, HostName& name) {
  if (!hostPathFromDos(dosPath, name.host_, sizeof name.host_)) return false;
  size_t length = std::strlen(name.host_);
  while (length > 1 && name.host_[length - 1] == '/') name.host_[--length] = '\0';
  for (const Anchor& anchor : anchors_) {
    if (anchor.path != nullptr && anchor.descriptor >= 0 && std::strcmp(anchor.path, name.host_) == 0) {
      name.held_ = anchor.descriptor;
    }
  }
  Anchor* from = longestMatch(name.host_, true);
  if (from == nullptr) return true;  // outside every tree
  size_t strictFrom = from->strict ? from->length : SIZE_MAX;
  Anchor* folder = longestMatch(name.host_, false);
  if (folder != nullptr && folder->descriptor < 0 && folder->length > from->length) {
    // A private folder not held yet, on the way: strict from its own level
    // on, and held from here on once it is found.
    size_t start = folder->length;
    while (start > 0 && folder->path[start - 1] != '/') --start;
    strictFrom = start;
    HostName folderName;
    std::memcpy(folderName.host_, folder->path, folder->length + 1);
    if (walk(*from, folderName, strictFrom)) holdFolder(*folder, folderName.directory_, folderName.leaf_);
    if (folder->descriptor >= 0) {
      from = folder;
      strictFrom = folder->length;
    }
  }
  if (from->tree) {
    // A temporary folder directly in the tree is strict from its own level.
    size_t start = from->length + (from->length == 1 ? 0 : 1);
    while (name.host_[start] == '/') ++start;
    if (isTempFolderName(name.host_ + start, componentLength(name.host_ + start)) && start < strictFrom) {
      strictFrom = start;
    }
  }
  return walk(*from, name, strictFrom);
}

bool TreeAnchors::isPrivateFolder(const HostName& name) const {
  for (const Anchor& anchor : anchors_) {
    if (anchor.path == nullptr) continue;
    if (!anchor.tree && std::strcmp(anchor.path, name.host_) == 0) return true;
    if (anchor.tree && anchor.descriptor == name.directory_ &&
        isTempFolderName(name.leaf_, std::strlen(name.leaf_))) {
      return true;
    }
  }
  return false;
}

void TreeAnchors::noteMade(const HostName& name) {
  struct stat status;
  if (fstatat(name.directory_, name.leaf_, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (madeCount_ < kMaxMade) made_[madeCount_++] = {status.st_dev, status.st_ino};
  if (!isPrivateFolder(name)) return;
  for (Anchor& anchor : anchors_) {
    if (anchor.path != nullptr && !anchor.tree && std::strcmp(anchor.path, name.host_) == 0) {
      if (anchor.descriptor < 0) holdFolder(anchor, name.directory_, name.leaf_);
      return;
    }
  }
  // A temporary folder: held as the strict root of everything staged in it.
  Anchor folder;
  holdFolder(folder, name.directory_, name.leaf_);
  if (folder.descriptor >= 0 && !add(name.host_, folder.descriptor, false, true)) {
    close(folder.descriptor);
  }
}

bool TreeAnchors::onTheWayToTree(const HostName& name) const {
  if (name.directory_ != AT_FDCWD) return false;
  const size_t length = std::strlen(name.host_);
  for (const Anchor& anchor : anchors_) {
    if (anchor.path != nullptr && anchor.tree && std::strncmp(anchor.path, name.host_, length) == 0 &&
        (anchor.path[length] == '\0' || anchor.path[length] == '/')) {
      return true;
    }
  }
  return false;
}

bool TreeAnchors::madeByThisRun(const HostName& name) const {
  struct stat status;
  if (fstatat(name.directory_, name.leaf_, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  for (int i = 0; i < madeCount_; ++i) {
    if (made_[i].device == status.st_dev && made_[i].inode == status.st_ino) return true;
  }
  return false;
}

void TreeAnchors::noteRemoved(const HostName& name) {
  if (name.held_ < 0) return;
  for (Anchor& anchor : anchors_) {
    if (anchor.tree || anchor.descriptor != name.held_) continue;
    if (isTempFolderName(name.leaf_, std::strlen(name.leaf_))) {
      drop(anchor);
    } else {
      close(anchor.descriptor);
      anchor.descriptor = -1;
    }
    return;
  }
}

}  // namespace ql
