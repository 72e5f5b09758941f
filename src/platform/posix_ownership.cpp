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

}  // namespace

// Each level from "/" down is looked at together with the one below it,
// never following a link: a level that turns out to be one since it was
// resolved is reported as it stands.
bool PosixPlatform::writableByOthers(const char* path, char* directory, size_t capacity) {
  if (geteuid() != 0) return false;
  char host[kMaxPathLength + 1];
  char resolved[PATH_MAX];
  if (!hostPathFromDos(path, host, sizeof host) || !deepestExisting(host, resolved)) {
    report(host, std::strlen(host), directory, capacity);
    return true;
  }
  if (std::strcmp(resolved, lastTrusted_) == 0) return false;
  struct stat above;
  if (lstat("/", &above) != 0) return false;
  size_t end = 0;  // the length of the level `above` stands for
  for (;;) {
    size_t next = end + 1;
    while (resolved[next] != '\0' && resolved[next] != '/') ++next;
    if (next == end + 1 && resolved[next] == '\0') break;  // "/" alone
    const char saved = resolved[next];
    resolved[next] = '\0';
    struct stat below;
    const bool found = lstat(resolved, &below) == 0 && S_ISDIR(below.st_mode);
    resolved[next] = saved;
    if (!found) {
      report(resolved, next, directory, capacity);
      return true;
    }
    if (othersMayChange(above, &below)) {
      report(resolved, end, directory, capacity);
      return true;
    }
    above = below;
    end = next;
    if (resolved[next] == '\0') break;
  }
  if (othersMayChange(above, nullptr)) {
    report(resolved, end, directory, capacity);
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
  HostName name;
  table->entries[recordIndex] = TargetIdentity{};
  if (trees_.resolve(path, name)) table->entries[recordIndex] = identityOf(name);
}

bool PosixPlatform::targetUnchanged(uint32_t recordIndex, const char* path) {
  if (targets_ == nullptr || recordIndex >= kMaxJournalRecords) return true;
  const TargetIdentity& noted = targets_->entries[recordIndex];
  if (!noted.noted) return true;
  HostName name;
  return trees_.resolve(path, name) && sameIdentity(noted, identityOf(name));
}

}  // namespace ql
