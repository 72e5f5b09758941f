// Who else could change what a run reaches: the directories on the way to
// a path, for a run as root, and each target's identity between the check
// pass and the moment it is moved.
#include "platform/posix_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ql {
namespace {

// The deepest directory that exists on the way to `host`, resolved (links
// followed, as the run's walks would follow them, to where they lead).
bool deepestExisting(const char* host, char* resolved) {
  char path[PATH_MAX];
  if (std::snprintf(path, sizeof path, "%s", host[0] != '\0' ? host : ".") >= static_cast<int>(sizeof path)) {
    return false;
  }
  for (;;) {
    struct stat status;
    if (realpath(path, resolved) != nullptr && stat(resolved, &status) == 0 && S_ISDIR(status.st_mode)) {
      return true;
    }
    char* cut = std::strrchr(path, '/');
    if (cut == nullptr) return realpath(".", resolved) != nullptr;
    if (cut == path) return realpath("/", resolved) != nullptr;
    *cut = '\0';
  }
}

void report(const char* resolved, size_t length, char* directory, size_t capacity) {
  if (capacity == 0) return;
  const size_t shown = length == 0 ? 1 : length;
  const size_t copied = shown < capacity ? shown : capacity - 1;
  std::memcpy(directory, length == 0 ? "/" : resolved, copied);
  directory[copied] = '\0';
  PosixPlatform::toDosSeparators(directory);
}

// Walks the levels of the absolute `path` from "/" down, each looked at
// together with the entry below it, never following a link; true, with
// `at` the length of the first level that others may change. The walk
// ends at the first name that is missing or no directory (the directories
// to be made would be made in the level above it) and, with `links`, at a
// link, whose own directory is then the last level looked at; without it
// a link is itself reported (a level swapped for one since it was
// resolved).
bool firstChangeable(char* path, bool links, size_t& at) {
  struct stat above;
  if (lstat("/", &above) != 0) {
    at = 0;
    return true;
  }
  size_t end = 0;  // the length of the level `above` stands for
  const struct stat* last = nullptr;
  struct stat below;
  while (path[end] != '\0' && path[end + 1] != '\0') {
    size_t next = end + 1;
    while (path[next] != '\0' && path[next] != '/') ++next;
    const char saved = path[next];
    path[next] = '\0';
    const bool found = lstat(path, &below) == 0;
    path[next] = saved;
    if (!found) break;
    if (S_ISLNK(below.st_mode) && !links) {
      at = next;
      return true;
    }
    if (!S_ISDIR(below.st_mode)) {
      last = S_ISLNK(below.st_mode) ? &below : nullptr;
      break;
    }
    if (othersMayChange(above, &below)) {
      at = end;
      return true;
    }
    above = below;
    end = next;
  }
  at = end;
  return othersMayChange(above, last);
}

}  // namespace

// The path as it is spelt (so that a directory of another user on the way
// is found whatever a link below it leads to at this moment), and the
// place it resolves to (where a link among the tree's own directories
// leads).
bool PosixPlatform::writableByOthers(const char* path, char* directory, size_t capacity) {
  if (geteuid() != 0) return false;
  char host[kMaxPathLength + 1];
  char spelt[PATH_MAX + kMaxPathLength + 2];
  char resolved[PATH_MAX];
  if (!hostPathFromDos(path, host, sizeof host) || !deepestExisting(host, resolved)) {
    report(host, std::strlen(host), directory, capacity);
    return true;
  }
  if (host[0] == '/') {
    std::snprintf(spelt, sizeof spelt, "%s", host);
  } else {
    char current[PATH_MAX];
    if (getcwd(current, sizeof current) == nullptr) return true;
    std::snprintf(spelt, sizeof spelt, "%s/%s", current, host);
  }
  size_t at = 0;
  if (firstChangeable(spelt, true, at)) {
    report(spelt, at, directory, capacity);
    return true;
  }
  if (std::strcmp(resolved, lastTrusted_) == 0) return false;
  if (firstChangeable(resolved, false, at)) {
    report(resolved, at, directory, capacity);
    return true;
  }
  std::snprintf(lastTrusted_, sizeof lastTrusted_, "%s", resolved);
  return false;
}

namespace {

struct TargetIdentity {
  bool noted;
  bool present;
  dev_t device;
  ino_t inode;
  struct timespec changed;
};

}  // namespace

// One entry per record, allocated at the first note: the core keeps no
// table of its own, and on DOS there is nothing to keep.
struct PosixPlatform::TargetTable {
  TargetIdentity entries[kMaxJournalRecords];
};

PosixPlatform::TargetTable* PosixPlatform::targetTable() {
  if (targets_ == nullptr) targets_ = static_cast<TargetTable*>(std::calloc(1, sizeof(TargetTable)));
  return targets_;
}

void PosixPlatform::releaseTargets() {
  std::free(targets_);
  targets_ = nullptr;
}

namespace {

TargetIdentity identityOf(const HostName& name) {
  TargetIdentity identity{};
  identity.noted = true;
  struct stat status;
  if (fstatat(name.directory(), name.leaf(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    identity.present = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.changed = status.st_ctim;
  }
  return identity;
}

bool sameIdentity(const TargetIdentity& a, const TargetIdentity& b) {
  if (a.present != b.present) return false;
  return !a.present || (a.device == b.device && a.inode == b.inode &&
                        a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec);
}

}  // namespace

void PosixPlatform::noteTarget(uint32_t recordIndex, const char* path) {
  TargetTable* table = targetTable();
  if (table == nullptr || recordIndex >= kMaxJournalRecords) return;
  // A target that cannot be reached is noted as none: reached later, it is
  // not what the check pass found.
  HostName name;
  TargetIdentity none{};
  none.noted = true;
  table->entries[recordIndex] = trees_.resolve(path, name) ? identityOf(name) : none;
}

bool PosixPlatform::targetUnchanged(uint32_t recordIndex, const char* path) {
  if (targets_ == nullptr || recordIndex >= kMaxJournalRecords) return true;
  const TargetIdentity& noted = targets_->entries[recordIndex];
  if (!noted.noted) return true;
  HostName name;
  if (!trees_.resolve(path, name)) return !noted.present;
  return sameIdentity(noted, identityOf(name));
}

}  // namespace ql
