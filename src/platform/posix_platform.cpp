#include "platform/posix_platform.h"

#include "platform/posix_file_cache.h"
#include "platform/posix_sync_workers.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ql {
namespace {

// The terminal's settings before the keyboard went into single-key mode.
// Signal handlers restore them, so they live outside any object.
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalChanged = 0;
// The signal that asked the run to end; only the handler below sets it.
volatile sig_atomic_t gInterruptSignal = 0;

// Only notes the signal: the run ends itself at its next safe point.
void noteInterrupt(int signalNumber) { gInterruptSignal = signalNumber; }

void restoreTerminal() {
  if (gTerminalChanged) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    gTerminalChanged = 0;
  }
}

// A signal that ends the run must not leave the user's terminal without echo.
void restoreTerminalAndDie(int signalNumber) {
  restoreTerminal();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// DOS timer ticks (18.2065 per second, 65536 per hour of the PIT's 1.19318 MHz)
// from the monotonic clock.
uint8_t timerTickLowByte() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned long long nanoseconds =
      static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
      static_cast<unsigned long long>(now.tv_nsec);
  // One tick is 65536 / 1193180 s = 54,925,439 ns.
  return static_cast<uint8_t>(nanoseconds / 54925439ULL);
}

bool isLeadingDrive(const char* path) {
  const char c = path[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

// Calls `operation` with the host form of a DOS path, or fails.
template <typename Operation>
bool withHostPath(const char* dosPath, Operation operation) {
  char hostPath[kMaxPathLength + 1];
  if (!hostPathFromDos(dosPath, hostPath, sizeof hostPath)) return false;
  return operation(hostPath);
}

}  // namespace

bool hostPathFromDos(const char* dosPath, char* out, size_t capacity) {
  if (std::strlen(dosPath) > kMaxPathLength) return false;
  const char* in = isLeadingDrive(dosPath) ? dosPath + 2 : dosPath;
  size_t length = 0;
  for (; *in != '\0'; ++in) {
    if (length + 1 >= capacity) return false;
    out[length++] = (*in == '\\') ? '/' : *in;
  }
  out[length] = '\0';
  return true;
}

PosixPlatform::PosixPlatform() {
  // A closed pipe must never kill a run halfway through the apply pass.
  signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  utf8Console_ = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 ||
                                        std::strcmp(codeset, "utf8") == 0);
  std::setlocale(LC_CTYPE, "C");
}

PosixPlatform::~PosixPlatform() { restoreTerminal(); }

int PosixPlatform::openReadOnly(const char* path) {
  int handle = -1;
  withHostPath(path, [&](const char* host) {
    // Non-blocking, so that a FIFO standing at a file's name cannot hang the
    // run; anything but a regular file is refused below.
    handle = open(host, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return handle >= 0;
  });
  if (handle < 0) return -1;
  struct stat status;
  if (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(handle);
    return -1;
  }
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

int PosixPlatform::createExclusive(const char* path) {
  int handle = -1;
  bool temporary = false;
  withHostPath(path, [&](const char* host) {
    // O_EXCL refuses every existing name and never follows a symlink;
    // O_NOFOLLOW says so once more, for file systems that bend O_EXCL.
    handle = open(host, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    temporary = inTempDirectory(host);
    return handle >= 0;
  });
  // Files outside the temporary directory are staged files and steps of a
  // chain; the staged ones are synced before they are placed.
  posix_cache::attach(handle, true, !temporary);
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
  return withHostPath(path, [](const char* host) {
    const int directory = open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    return posix_sync::syncLater(directory);
  });
}

bool PosixPlatform::finishSyncs() { return posix_sync::finish(); }

bool PosixPlatform::deleteFile(const char* path) {
  return withHostPath(path, [](const char* host) {
    struct stat status;
    // Deleting never removes a directory, as on DOS.
    if (lstat(host, &status) != 0 || S_ISDIR(status.st_mode)) return false;
    return unlink(host) == 0;
  });
}

bool PosixPlatform::renameFile(const char* from, const char* to) {
  char hostFrom[kMaxPathLength + 1];
  char hostTo[kMaxPathLength + 1];
  if (!hostPathFromDos(from, hostFrom, sizeof hostFrom) ||
      !hostPathFromDos(to, hostTo, sizeof hostTo)) {
    return false;
  }
  if (renameat2(AT_FDCWD, hostFrom, AT_FDCWD, hostTo, RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing
  // name just as well.
  if (link(hostFrom, hostTo) != 0) return false;
  if (unlink(hostFrom) != 0) {
    unlink(hostTo);
    return false;
  }
  return true;
}

// linkat without AT_SYMLINK_FOLLOW names a symlink itself, never the file it
// points to, just as a rename would move the link.
bool PosixPlatform::linkFile(const char* existing, const char* newName) {
  char hostExisting[kMaxPathLength + 1];
  char hostNew[kMaxPathLength + 1];
  if (!hostPathFromDos(existing, hostExisting, sizeof hostExisting) ||
      !hostPathFromDos(newName, hostNew, sizeof hostNew)) {
    return false;
  }
  struct stat status;
  // A directory never gets a second name, as on DOS nothing does.
  if (lstat(hostExisting, &status) != 0 || S_ISDIR(status.st_mode)) return false;
  return linkat(AT_FDCWD, hostExisting, AT_FDCWD, hostNew, 0) == 0;
}

// rename(2) swaps the name over to the new file atomically: at every instant
// the destination names the old file or the new one.
bool PosixPlatform::replaceFile(const char* from, const char* to) {
  char hostFrom[kMaxPathLength + 1];
  char hostTo[kMaxPathLength + 1];
  if (!hostPathFromDos(from, hostFrom, sizeof hostFrom) ||
      !hostPathFromDos(to, hostTo, sizeof hostTo)) {
    return false;
  }
  struct stat status;
  // Only a file is replaced; rename(2) would also take an empty directory.
  if (lstat(hostFrom, &status) != 0 || S_ISDIR(status.st_mode)) return false;
  if (lstat(hostTo, &status) == 0 && S_ISDIR(status.st_mode)) return false;
  return rename(hostFrom, hostTo) == 0;
}

// The name goes as soon as the file is open: the handle keeps it alive for
// the run, and a run that is killed leaves no temporary file behind.
int PosixPlatform::createTemporary(const char* path) {
  const int handle = createExclusive(path);
  if (handle >= 0) withHostPath(path, [](const char* host) { return unlink(host) == 0; });
  return handle;
}

bool PosixPlatform::getAttributes(const char* path, uint8_t* attributes) {
  return withHostPath(path, [&](const char* host) {
    struct stat status;
    if (stat(host, &status) != 0) return false;
    uint8_t result = 0;
    if (S_ISDIR(status.st_mode)) result |= kAttributeDirectory;
    if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
      result |= kAttributeReadOnly;
    }
    *attributes = result;
    return true;
  });
}

bool PosixPlatform::setAttributes(const char* path, uint8_t attributes) {
  return withHostPath(path, [&](const char* host) {
    struct stat status;
    // A link has no attributes of its own; chmod would change the file it
    // points to, which may lie outside the package.
    if (lstat(host, &status) != 0 || S_ISLNK(status.st_mode)) return false;
    mode_t mode = status.st_mode & 07777;
    if (attributes & kAttributeReadOnly) {
      mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else {
      mode |= S_IWUSR;
    }
    return chmod(host, mode) == 0;
  });
}

bool PosixPlatform::makeDirectory(const char* path) {
  const bool made = withHostPath(path, [](const char* host) { return mkdir(host, 0777) == 0; });
  directoryFoundNoRoom_ = !made && (errno == ENOSPC || errno == EDQUOT);
  return made;
}

bool PosixPlatform::removeDirectory(const char* path) {
  return withHostPath(path, [](const char* host) { return rmdir(host) == 0; });
}

bool PosixPlatform::nameTaken(const char* path) {
  return withHostPath(path, [](const char* host) {
    struct stat status;
    return lstat(host, &status) == 0;
  });
}

bool PosixPlatform::isRealDirectory(const char* path) {
  return withHostPath(path, [](const char* host) {
    struct stat status;
    return lstat(host, &status) == 0 && S_ISDIR(status.st_mode);
  });
}

bool PosixPlatform::sameFile(const char* first, const char* second) {
  struct stat a;
  struct stat b;
  const bool statted =
      withHostPath(first, [&](const char* host) { return lstat(host, &a) == 0; }) &&
      withHostPath(second, [&](const char* host) { return lstat(host, &b) == 0; });
  return statted && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

// Opens a regular file for a change of its mode, never through a link, so
// the change cannot land on a file elsewhere.
int openForModeChange(const char* host) {
  const int handle = open(host, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (handle < 0) return -1;
  struct stat status;
  if (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(handle);
    return -1;
  }
  return handle;
}

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

// The owner goes first: a change of owner clears the set-user-ID and
// set-group-ID bits, which the mode then puts back. Those bits, like the
// owner, are only taken over when the owner could be: a set-ID file of
// another user must not become a set-ID file of ours. A model that is a
// link gives the mode of the file it leads to, which is what its users saw.
bool PosixPlatform::copyFileMode(const char* model, const char* path) {
  struct stat original;
  if (!withHostPath(model, [&](const char* host) { return stat(host, &original) == 0; }) ||
      !S_ISREG(original.st_mode)) {
    return false;
  }
  bool copied = false;
  withHostPath(path, [&](const char* host) {
    const int handle = openForModeChange(host);
    if (handle < 0) return false;
    mode_t mode = original.st_mode & 0777;
    if (geteuid() == 0 && fchown(handle, original.st_uid, original.st_gid) == 0) {
      mode = original.st_mode & 07777;
    }
    copied = fchmod(handle, mode) == 0;
    close(handle);
    return copied;
  });
  return copied;
}

bool PosixPlatform::addExecuteBits(const char* path, uint8_t bits) {
  return withHostPath(path, [&](const char* host) {
    const int handle = openForModeChange(host);
    if (handle < 0) return false;
    struct stat status;
    const bool changed = fstat(handle, &status) == 0 &&
                         fchmod(handle, ((status.st_mode & 0777) | (bits & 0111)) &
                                            ~currentUmask()) == 0;
    close(handle);
    return changed;
  });
}

// flock on the directory itself: the lock goes with the process, so a run
// that dies never leaves the directory locked, and no lock file is left.
// A wait tries again every 20 ms rather than blocking in flock, so that an
// interrupt ends it at once, however it falls between two looks at it.
int PosixPlatform::lockDirectory(const char* path, bool wait) {
  int handle = -1;
  withHostPath(path, [&](const char* host) {
    handle = open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return handle >= 0;
  });
  if (handle < 0) return -1;
  while (flock(handle, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    if ((busy || errno == EINTR) && wait && gInterruptSignal == 0) {
      struct timespec nap {0, 20000000};
      nanosleep(&nap, nullptr);
      continue;
    }
    close(handle);
    return busy && !wait ? kLockBusy : -1;
  }
  return handle;
}

void PosixPlatform::unlockDirectory(int lock) {
  if (lock >= 0) close(lock);
}

namespace {

uint64_t littleEndianField(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

// An ELF file ends with its section header table (the linker puts it last);
// the program header table and the segments lie before it. Both tables are
// taken, whichever ends later, so that an image without sections still
// tells its length.
uint32_t PosixPlatform::programImageLength(const uint8_t* head, uint32_t count) {
  if (count < 64 || head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F' ||
      head[5] != 1) {
    return 0;
  }
  const bool wide = head[4] == 2;
  if (!wide && head[4] != 1) return 0;
  const uint64_t programTable = littleEndianField(head + (wide ? 0x20 : 0x1C), wide ? 8 : 4);
  const uint64_t sectionTable = littleEndianField(head + (wide ? 0x28 : 0x20), wide ? 8 : 4);
  const uint64_t programEntry = littleEndianField(head + (wide ? 0x36 : 0x2A), 2);
  const uint64_t programCount = littleEndianField(head + (wide ? 0x38 : 0x2C), 2);
  const uint64_t sectionEntry = littleEndianField(head + (wide ? 0x3A : 0x2E), 2);
  const uint64_t sectionCount = littleEndianField(head + (wide ? 0x3C : 0x30), 2);
  const uint64_t programEnd = programTable + programEntry * programCount;
  const uint64_t sectionEnd = sectionCount == 0 ? 0 : sectionTable + sectionEntry * sectionCount;
  const uint64_t end = programEnd > sectionEnd ? programEnd : sectionEnd;
  return end > UINT32_MAX ? 0 : static_cast<uint32_t>(end);
}

const char* PosixPlatform::environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

const char* PosixPlatform::hostTempDirectory() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr || value[0] == '\0') value = "/tmp";
  std::snprintf(tempDirectory_, sizeof tempDirectory_, "%s", value);
  toDosSeparators(tempDirectory_);
  return tempDirectory_;
}

void PosixPlatform::writeAll(const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(STDOUT_FILENO, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write to the console is ignored
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

void PosixPlatform::writeOutput(OutputRoute /*route*/, const char* bytes, size_t count,
                                TextCharset charset) {
  // Latin-1 letters of the intro texts become UTF-8 on a UTF-8 console, so
  // that they show as the letters they are. Each character is sent whole.
  // Both routes are written through whatever standard output is: held-back
  // Shared text would reach a pipe or file after later Fresh text, and a
  // prompt still held back would leave the user waiting at an empty
  // screen. What one call brings leaves in one write (a few for long
  // texts) rather than one per byte.
  char encoded[512];
  size_t used = 0;
  const auto send = [&] {
    writeAll(encoded, used);
    used = 0;
  };
  for (size_t i = 0; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (used + 2 > sizeof encoded) send();
    if (charset == TextCharset::Latin1 && utf8Console_ && c >= 0x80) {
      encoded[used++] = static_cast<char>(0xC0 | (c >> 6));
      encoded[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      encoded[used++] = static_cast<char>(c);
    }
  }
  if (used > 0) send();
}

void PosixPlatform::writeLineBreak(OutputRoute route) {
  writeOutput(route, "\n", 1, TextCharset::Host);
}

void PosixPlatform::prepareKeyboard() {
  if (keyboardPrepared_) return;
  keyboardPrepared_ = true;
  stdinIsTerminal_ = isatty(STDIN_FILENO) == 1;
  if (!stdinIsTerminal_ || tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0) return;
  struct termios singleKeys = gSavedTerminal;
  singleKeys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  singleKeys.c_iflag &= ~static_cast<tcflag_t>(ICRNL);  // Enter stays a CR, as on DOS
  singleKeys.c_cc[VMIN] = 1;
  singleKeys.c_cc[VTIME] = 0;
  struct sigaction action {};
  action.sa_handler = restoreTerminalAndDie;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction previous;
    if (sigaction(signalNumber, nullptr, &previous) == 0 &&
        previous.sa_handler == SIG_DFL) {
      sigaction(signalNumber, &action, nullptr);
    }
  }
  if (tcsetattr(STDIN_FILENO, TCSANOW, &singleKeys) == 0) gTerminalChanged = 1;
}

// Reads one byte of input into pendingKey_ without blocking; notes the end
// of input, after which no key is ever waiting.
bool PosixPlatform::fetchPendingKey() {
  if (pendingKey_ >= 0) return true;
  if (inputEnded_) return false;
  struct pollfd input {STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) <= 0) return false;
  if ((input.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
  unsigned char byte;
  const ssize_t n = read(STDIN_FILENO, &byte, 1);
  if (n == 1) {
    pendingKey_ = byte;
    return true;
  }
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) inputEnded_ = true;
  return false;
}

bool PosixPlatform::keyWaiting() {
  prepareKeyboard();
  return fetchPendingKey();
}

uint8_t PosixPlatform::readKey() {
  prepareKeyboard();
  while (!fetchPendingKey()) {
    // An interrupt ends the wait (poll returns early), like the end of input.
    if (inputEnded_ || gInterruptSignal != 0) return '\r';
    struct pollfd input {STDIN_FILENO, POLLIN, 0};
    poll(&input, 1, -1);
  }
  const uint8_t key = static_cast<uint8_t>(pendingKey_);
  pendingKey_ = -1;
  return key;
}

// Looks at the input first, so that an end of input is seen before the
// first read.
bool PosixPlatform::inputEnded() {
  prepareKeyboard();
  return !fetchPendingKey() && inputEnded_;
}

void PosixPlatform::pauseTick() {
  uint8_t last = timerTickLowByte();
  int changes = 0;
  while (changes < 2) {
    struct timespec nap {0, 2000000};
    nanosleep(&nap, nullptr);
    const uint8_t now = timerTickLowByte();
    if (now != last) {
      ++changes;
      last = now;
    }
  }
}

void PosixPlatform::watchInterrupts() {
  struct sigaction action {};
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting poll returns at once
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous;
    if (sigaction(signalNumber, nullptr, &previous) == 0 &&
        previous.sa_handler != SIG_IGN) {
      sigaction(signalNumber, &action, nullptr);
    }
  }
}

int PosixPlatform::pendingInterrupt() { return gInterruptSignal; }

void PosixPlatform::exitProcess(int status, bool lineOpen) {
  if (lineOpen && isatty(STDOUT_FILENO) == 1) writeAll("\n", 1);
  restoreTerminal();
  _exit(status & 0xFF);
}

void PosixPlatform::toDosSeparators(char* argument) {
  for (; *argument != '\0'; ++argument) {
    if (*argument == '/') *argument = '\\';
  }
}

void PosixPlatform::ownPathFromArgument(const char* argument0, char* out,
                                        size_t capacity) {
  out[0] = '\0';
  struct stat self;
  const bool selfKnown = stat("/proc/self/exe", &self) == 0;
  struct stat named;
  if (argument0 != nullptr && selfKnown && stat(argument0, &named) == 0 &&
      named.st_dev == self.st_dev && named.st_ino == self.st_ino &&
      std::strlen(argument0) < capacity) {
    std::snprintf(out, capacity, "%s", argument0);
  } else {
    // readlink cuts silently; a cut path would name another file.
    char host[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", host, sizeof host);
    if (n > 0 && static_cast<size_t>(n) < capacity && static_cast<size_t>(n) < sizeof host) {
      std::memcpy(out, host, static_cast<size_t>(n));
      out[n] = '\0';
    }
  }
  toDosSeparators(out);
}

}  // namespace ql
