// The DOS file services on POSIX. Every call that names a file inside a
// locked tree names only its last component, relative to the held
// descriptor of the directory that holds it (posix_tree.h); the staged
// file and the model of its mode are changed and read through their own
// descriptors.
#include "platform/posix_platform.h"

#include "platform/posix_file_cache.h"
#include "platform/posix_layer.h"
#include "platform/posix_sync_workers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace ql {
namespace {

// Non-blocking, so that a FIFO standing at a file's name cannot hang the
// run; anything but a regular file is refused.
int openRegular(const HostName& name, int flags) {
  const int handle = openat(name.directory(), name.leaf(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (handle < 0) return -1;
  struct stat status;
  if (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(handle);
    return -1;
  }
  return handle;
}

bool statName(const HostName& name, struct stat& status, bool follow = false) {
  return fstatat(name.directory(), name.leaf(), &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// Both names resolved, `file` naming something that is not a directory:
// what a link or a replace may start from.
bool resolveFileAndName(TreeAnchors& trees, const char* file, const char* name, HostName& source,
                        HostName& destination) {
  struct stat status;
  return trees.resolve(file, source) && trees.resolve(name, destination) && statName(source, status) &&
         !S_ISDIR(status.st_mode);
}

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

int PosixPlatform::openReadOnly(const char* path) {
  HostName name;
  if (!trees_.resolve(path, name)) return -1;
  const int handle = openRegular(name, name.strict() ? O_NOFOLLOW : 0);
  if (handle < 0) return -1;
  fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) & ~O_NONBLOCK);
  posix_cache::attach(handle, false);
  return handle;
}

int PosixPlatform::openOwnName(const char* path) {
  HostName name;
  if (!trees_.resolve(path, name)) return -1;
  const int handle = openRegular(name, O_NOFOLLOW);
  if (handle < 0) return -1;
  fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) & ~O_NONBLOCK);
  posix_cache::attach(handle, false);
  return handle;
}

// Whether a host path names a file directly inside the directory that the
// applier keeps its temporary files in (TMP, else TEMP, else the host's),
// spelt as the applier spells it: such files are deleted, never synced.
bool PosixPlatform::inTempDirectory(const char* hostPath) {
  const char* dosDirectory = environment("TMP");
  if (dosDirectory[0] == '\0') dosDirectory = environment("TEMP");
  if (dosDirectory[0] == '\0') dosDirectory = hostTempDirectory();
  char directory[kMaxPathLength + 1];
  if (!hostPathFromDos(dosDirectory, directory, sizeof directory)) return false;
  const size_t length = std::strlen(directory);
  if (std::strncmp(hostPath, directory, length) != 0) return false;
  const char* rest = hostPath + length;
  if (*rest == '/') ++rest;
  else if (length == 0 || directory[length - 1] != '/') return false;
  return std::strchr(rest, '/') == nullptr;
}

// O_EXCL refuses every existing name and never follows a symlink;
// O_NOFOLLOW says so once more, for file systems that bend O_EXCL. Files
// outside the temporary directory are staged files and steps of a chain;
// the staged ones are synced before they are placed.
int PosixPlatform::createIn(const HostName& name) {
  const int handle = openat(name.directory(), name.leaf(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  posix_cache::attach(handle, true, !inTempDirectory(name.host()));
  return handle;
}

int PosixPlatform::createExclusive(const char* path) {
  HostName name;
  return trees_.resolve(path, name) ? createIn(name) : -1;
}

// The name goes as soon as the file is open: the handle keeps it alive for
// the run, and a run that is killed leaves no temporary file behind.
int PosixPlatform::createTemporary(const char* path) {
  const int handle = createExclusive(path);
  HostName name;
  if (handle >= 0 && trees_.resolve(path, name)) unlinkat(name.directory(), name.leaf(), 0);
  return handle;
}

// Transfers, positions and sizes go through the file windows of
// posix_file_cache.h, which turn the applier's small chunks into few large
// host transfers without changing what the caller sees.
int32_t PosixPlatform::readBytes(int handle, void* buffer, uint32_t count) {
  return posix_cache::read(handle, buffer, count);
}

int32_t PosixPlatform::writeBytes(int handle, const void* buffer, uint32_t count) {
  return posix_cache::write(handle, buffer, count);
}

bool PosixPlatform::seekTo(int handle, int64_t position) {
  return posix_cache::seek(handle, position);
}

void PosixPlatform::prefetchBytes(int handle, int64_t position) {
  posix_cache::prefetch(handle, position);
}

int64_t PosixPlatform::fileSize(int handle) { return posix_cache::size(handle); }

// A view has a descriptor of its own, so that the pool can hold it like any
// file; the bytes come through the cache's mapping of the range. What the
// file's own handle holds back goes out first.
int PosixPlatform::openSlice(int handle, int64_t start, uint32_t length) {
  if (start < 0 || !posix_cache::flush(handle)) return -1;
  const int view = fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (view < 0) return -1;
  if (!posix_cache::attachSlice(view, start, length)) {
    close(view);
    return -1;
  }
  return view;
}

int64_t PosixPlatform::filePosition(int handle) {
  return posix_cache::position(handle);
}

bool PosixPlatform::closeHandle(int handle) {
  const bool flushed = posix_cache::detach(handle);
  return (close(handle) == 0) && flushed;
}

bool PosixPlatform::setFileTime(int handle, uint32_t dosDateTime) {
  const uint32_t time = dosDateTime & 0xFFFF;
  const uint32_t date = dosDateTime >> 16;
  struct tm local {};
  local.tm_sec = static_cast<int>((time & 0x1F) * 2);
  local.tm_min = static_cast<int>((time >> 5) & 0x3F);
  local.tm_hour = static_cast<int>(time >> 11);
  local.tm_mday = static_cast<int>(date & 0x1F);
  local.tm_mon = static_cast<int>(((date >> 5) & 0x0F)) - 1;
  local.tm_year = static_cast<int>(date >> 9) + 80;
  local.tm_isdst = -1;
  const time_t seconds = mktime(&local);
  if (seconds == static_cast<time_t>(-1)) return false;
  // Bytes held back must not land after the stamp and move it.
  if (!posix_cache::flush(handle)) return false;
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return futimens(handle, times) == 0;
}

// The held-back bytes go out here, on the caller's thread; the fsync runs
// in the background on a second descriptor of the file, so the caller may
// close its own at once. Without a spare descriptor it is done right away.
bool PosixPlatform::syncHandle(int handle) {
  if (!posix_cache::flush(handle)) return false;
  const int copy = fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fsync(handle) == 0;
  return posix_sync::syncLater(copy);
}

// A rename is only durable once the directory holding the new name is. The
// directory is opened here, so that a missing one fails this call.
bool PosixPlatform::syncDirectory(const char* path) {
  HostName name;
  if (!trees_.resolve(path, name)) return false;
  const int directory =
      name.held() >= 0 ? fcntl(name.held(), F_DUPFD_CLOEXEC, 0)
                       : openat(name.directory(), name.leaf(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC | (name.strict() ? O_NOFOLLOW : 0));
  if (directory < 0) return false;
  return posix_sync::syncLater(directory);
}

bool PosixPlatform::finishSyncs() { return posix_sync::finish(); }

// Deleting never removes a directory, as on DOS; a link goes as a link.
bool PosixPlatform::deleteFile(const char* path) {
  HostName name;
  struct stat status;
  if (!trees_.resolve(path, name) || !statName(name, status) || S_ISDIR(status.st_mode)) return false;
  return unlinkat(name.directory(), name.leaf(), 0) == 0;
}

bool PosixPlatform::renameFile(const char* from, const char* to) {
  HostName source;
  HostName destination;
  if (!trees_.resolve(from, source) || !trees_.resolve(to, destination)) return false;
  if (renameat2(source.directory(), source.leaf(), destination.directory(), destination.leaf(),
                RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing
  // name just as well.
  if (linkat(source.directory(), source.leaf(), destination.directory(), destination.leaf(), 0) != 0) {
    return false;
  }
  if (unlinkat(source.directory(), source.leaf(), 0) != 0) {
    unlinkat(destination.directory(), destination.leaf(), 0);
    return false;
  }
  return true;
}

// linkat without AT_SYMLINK_FOLLOW names a symlink itself, never the file it
// points to, just as a rename would move the link. A directory never gets
// a second name, as on DOS nothing does.
bool PosixPlatform::linkFile(const char* existing, const char* newName) {
  HostName source;
  HostName destination;
  if (!resolveFileAndName(trees_, existing, newName, source, destination)) return false;
  return linkat(source.directory(), source.leaf(), destination.directory(), destination.leaf(), 0) == 0;
}

// renameat swaps the name over to the new file atomically: at every instant
// the destination names the old file or the new one. Only a file is
// replaced; a rename would also take an empty directory.
bool PosixPlatform::replaceFile(const char* from, const char* to) {
  HostName source;
  HostName destination;
  if (!resolveFileAndName(trees_, from, to, source, destination)) return false;
  struct stat status;
  if (statName(destination, status) && S_ISDIR(status.st_mode)) return false;
  return renameat(source.directory(), source.leaf(), destination.directory(), destination.leaf()) == 0;
}

bool PosixPlatform::getAttributes(const char* path, uint8_t* attributes) {
  HostName name;
  struct stat status;
  if (!trees_.resolve(path, name)) return false;
  if (name.held() >= 0 ? fstat(name.held(), &status) != 0 : !statName(name, status, !name.strict())) {
    return false;
  }
  uint8_t result = 0;
  if (S_ISDIR(status.st_mode)) result |= kAttributeDirectory;
  if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) result |= kAttributeReadOnly;
  *attributes = result;
  return true;
}

// A link has no attributes of its own, and a change through it would land
// on the file it points to, which may lie outside the package; in the
// temporary and backup folders a file with a second name elsewhere is no
// file of ours either. The change goes through a descriptor of the file
// itself.
bool PosixPlatform::setAttributes(const char* path, uint8_t attributes) {
  HostName name;
  if (!trees_.resolve(path, name)) return false;
  const int handle = openat(name.directory(), name.leaf(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) return false;
  struct stat status;
  bool changed = false;
  if (fstat(handle, &status) == 0 && !S_ISLNK(status.st_mode) &&
      !(name.strict() && !S_ISDIR(status.st_mode) && status.st_nlink > 1)) {
    mode_t mode = status.st_mode & 07777;
    if (attributes & kAttributeReadOnly) {
      mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
      mode |= S_IWUSR;
    }
    changed = (status.st_mode & 07777) == mode || changeMode(handle, mode);
  }
  close(handle);
  return changed;
}

// fchmod takes no O_PATH descriptor; the kernel's name of the descriptor
// leads to exactly the file it holds, whatever its names became since.
bool PosixPlatform::changeMode(int pathHandle, mode_t mode) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", pathHandle);
  const int handle = open(self, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (handle >= 0) {
    const bool changed = fchmod(handle, mode) == 0;
    close(handle);
    return changed;
  }
  return chmod(self, mode) == 0;
}

// The temporary folder and the backup folder are the run's user's alone.
DirectoryMade PosixPlatform::makeDirectory(const char* path) {
  HostName name;
  if (!trees_.resolve(path, name)) return DirectoryMade::Refused;
  const mode_t mode = trees_.isPrivateFolder(name) ? 0700 : 0777;
  if (mkdirat(name.directory(), name.leaf(), mode) != 0) {
    return errno == ENOSPC || errno == EDQUOT ? DirectoryMade::NoRoom : DirectoryMade::Refused;
  }
  trees_.noteMade(name);
  return DirectoryMade::Made;
}

void PosixPlatform::keepFolderPrivate(const char* path) {
  char host[kMaxPathLength + 1];
  if (hostPathFromDos(path, host, sizeof host)) trees_.keepPrivate(host);
}

// Inside a tree the directory goes by its name in its held parent, and a
// held folder only while the name still leads to it. A locked tree itself,
// and a directory on the way to one, where the walks do not reach, goes
// only when this run made it (by device and inode): with "new/../old" the
// run made "new" alone, and "old" stays even when it is left empty.
bool PosixPlatform::removeDirectory(const char* path) {
  HostName name;
  if (!trees_.resolve(path, name)) return false;
  if (name.held() >= 0) {
    struct stat held;
    struct stat named;
    if (fstat(name.held(), &held) != 0 || !statName(name, named) || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      return false;
    }
  }
  if (trees_.onTheWayToTree(name) && !trees_.madeByThisRun(name)) return false;
  if (unlinkat(name.directory(), name.leaf(), AT_REMOVEDIR) != 0) return false;
  trees_.noteRemoved(name);
  return true;
}

bool PosixPlatform::nameTaken(const char* path) {
  HostName name;
  struct stat status;
  return trees_.resolve(path, name) && (name.held() >= 0 || statName(name, status));
}

bool PosixPlatform::isRealDirectory(const char* path) {
  HostName name;
  struct stat status;
  return trees_.resolve(path, name) &&
         (name.held() >= 0 || (statName(name, status) && S_ISDIR(status.st_mode)));
}

// A name that cannot be reached but through a link (or across a file) is
// as foreign as a link at the name itself.
bool PosixPlatform::foreignName(const char* path) {
  HostName name;
  struct stat status;
  if (!trees_.resolve(path, name)) return errno == ELOOP || errno == ENOTDIR;
  return statName(name, status) &&
         (S_ISLNK(status.st_mode) || (!S_ISDIR(status.st_mode) && status.st_nlink > 1));
}

bool PosixPlatform::sameFile(const char* first, const char* second) {
  HostName a;
  HostName b;
  struct stat statusA;
  struct stat statusB;
  return trees_.resolve(first, a) && trees_.resolve(second, b) && statName(a, statusA) &&
         statName(b, statusB) && statusA.st_dev == statusB.st_dev && statusA.st_ino == statusB.st_ino;
}

// The model of a placed file's mode: the target itself when it is a
// regular file; where it is a link (outside the temporary and backup
// folders), the file it leads to, from which only permission bits are
// taken: `linked` is set then.
int PosixPlatform::openModel(const char* path, bool& linked) {
  HostName name;
  if (!trees_.resolve(path, name)) return -1;
  int handle = openRegular(name, O_NOFOLLOW);
  if (handle < 0 && errno == ELOOP && !name.strict()) {
    linked = true;
    handle = openRegular(name, 0);
  }
  return handle;
}

// The placed file as it stands in the temporary folder, never through a
// link.
int PosixPlatform::openStaged(const char* path) {
  HostName name;
  return trees_.resolve(path, name) ? openRegular(name, O_NOFOLLOW) : -1;
}

// The owner goes first: a change of owner clears the set-user-ID and
// set-group-ID bits, which the mode then puts back. Those bits, like the
// owner, are only taken over when the owner could be, and only from the
// target itself: a set-ID file of another user, or one a link leads to,
// must not become a set-ID file of ours.
AttributeCopy PosixPlatform::copyFileMode(const char* model, const char* path, bool privileges) {
  bool linked = !privileges;
  const int original = openModel(model, linked);
  if (original < 0) return AttributeCopy::Refused;
  struct stat status;
  const int staged = fstat(original, &status) == 0 ? openStaged(path) : -1;
  close(original);
  if (staged < 0) return AttributeCopy::Refused;
  AttributeCopy result = AttributeCopy::Copied;
  mode_t mode = status.st_mode & 0777;
  if (!linked && geteuid() == 0 && fchown(staged, status.st_uid, status.st_gid) == 0) {
    mode = status.st_mode & 07777;
  } else if (!linked && (status.st_mode & (S_ISUID | S_ISGID)) != 0) {
    result = AttributeCopy::SomeLost;
  }
  if (fchmod(staged, mode) != 0) result = AttributeCopy::Refused;
  close(staged);
  return result;
}

bool PosixPlatform::addExecuteBits(const char* path, uint8_t bits) {
  const int handle = openStaged(path);
  if (handle < 0) return false;
  struct stat status;
  const bool changed = fstat(handle, &status) == 0 &&
                       fchmod(handle, ((status.st_mode & 0777) | (bits & 0111)) & ~currentUmask()) == 0;
  close(handle);
  return changed;
}

// flock on the directory itself: the lock goes with the process, so a run
// that dies never leaves the directory locked, and no lock file is left.
// A wait tries again every 20 ms rather than blocking in flock, so that an
// interrupt ends it at once, however it falls between two looks at it.
// The locked directory is the tree every later call reaches from its held
// descriptor.
int PosixPlatform::lockDirectory(const char* path, bool wait) {
  char host[kMaxPathLength + 1];
  if (!hostPathFromDos(path, host, sizeof host)) return -1;
  const int handle = trees_.openTree(host);
  if (handle == -2) return kLockRefused;
  if (handle < 0) return -1;
  while (flock(handle, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    if ((busy || errno == EINTR) && wait && posix::gInterruptSignal == 0) {
      struct timespec nap {0, 20000000};
      nanosleep(&nap, nullptr);
      continue;
    }
    trees_.closeTree(handle);
    close(handle);
    return busy && !wait ? kLockBusy : -1;
  }
  return handle;
}

void PosixPlatform::unlockDirectory(int lock) {
  if (lock < 0) return;
  trees_.closeTree(lock);
  close(lock);
}

}  // namespace ql
