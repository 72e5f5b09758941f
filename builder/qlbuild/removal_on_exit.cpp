/*
 * Deletes registered paths when a termination signal arrives, from a fixed table the handler can
 * walk without allocating or locking. Registration fills a free slot under a mutex and raises its
 * flag last; dropping lowers the flag, so the slot can be reused. Handlers go in with the first
 * registration. A guard that gets no slot still unlinks its file in its destructor.
 */
#include "qlbuild/removal_on_exit.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace ql::qlbuild {

namespace {

// A run registers two places at most (the spool and the patch's temporary
// file); the table has room to spare.
constexpr int kSlots = 8;

struct Slot {
  char path[PATH_MAX] = {};
  const std::atomic<size_t>* count = nullptr;  // null: a file
  // Stored after path and count, and checked first by the handler, which therefore finds both
  // complete.
  std::atomic<bool> active{false};
};

Slot slots[kSlots];
// Serialises take and drop. The handler must not lock it: the signal may have interrupted the
// thread holding it.
std::mutex registration;
bool handlersInstalled = false;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// "directory/number" into `out`, with nothing but what a signal handler
// may call.
void numberedPath(const char* directory, size_t number, char* out, size_t capacity) {
  const size_t length = std::strlen(directory);
  char digits[24];
  size_t count = 0;
  // Digits come out lowest first and are reversed below: 120 is held as "021". The do-while gives
  // 0 its one digit.
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  if (length + 1 + count + 1 > capacity) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, directory, length);
  out[length] = '/';
  for (size_t i = 0; i < count; ++i) out[length + 1 + i] = digits[count - 1 - i];
  out[length + 1 + count] = '\0';
}

// Only unlink, rmdir, signal and raise: all of them safe in a handler.
void removeRegistered(int signalNumber) {
  for (Slot& slot : slots) {
    if (!slot.active.load()) continue;
    if (slot.count == nullptr) {
      ::unlink(slot.path);
      continue;
    }
    char file[PATH_MAX];
    // The count is read when the signal arrives, so files added since registration are included;
    // the counter must outlive the registration.
    for (size_t i = 0, n = slot.count->load(); i < n; ++i) {
      numberedPath(slot.path, i, file, sizeof file);
      if (file[0] != '\0') ::unlink(file);
    }
    ::rmdir(slot.path);
  }
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

// A signal that the caller of qlbuild ignores (nohup) stays ignored.
void installHandlers() {
  if (handlersInstalled) return;
  handlersInstalled = true;
  for (int signalNumber : kSignals) {
    struct sigaction old {};
    if (::sigaction(signalNumber, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeRegistered;
    sigemptyset(&action.sa_mask);
    // Blocks the other three signals while the handler runs, so a second one cannot start it again
    // midway.
    for (int other : kSignals) sigaddset(&action.sa_mask, other);
    ::sigaction(signalNumber, &action, nullptr);
  }
}

int take(const std::string& path, const std::atomic<size_t>* count) {
  // PATH_MAX includes the terminating null, so a path of exactly that length does not fit.
  if (path.size() >= PATH_MAX) return -1;
  const std::lock_guard<std::mutex> lock(registration);
  installHandlers();
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].active.load()) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].count = count;
    slots[i].active.store(true);
    return i;
  }
  return -1;
}

}  // namespace

bool RemovalOnSignal::registerFile(const std::string& path) {
  drop();
  slot_ = take(path, nullptr);
  return slot_ >= 0;
}

bool RemovalOnSignal::registerNumberedDirectory(const std::string& path, const std::atomic<size_t>& count) {
  drop();
  slot_ = take(path, &count);
  return slot_ >= 0;
}

void RemovalOnSignal::drop() {
  if (slot_ < 0) return;
  const std::lock_guard<std::mutex> lock(registration);
  slots[slot_].active.store(false);
  slot_ = -1;
}

TempFileGuard::TempFileGuard(std::string path) : path_(std::move(path)) { onSignal_.registerFile(path_); }

TempFileGuard::~TempFileGuard() {
  onSignal_.drop();
  if (!released_) ::unlink(path_.c_str());
}

void TempFileGuard::release() const {
  onSignal_.drop();
  released_ = true;
}

}  // namespace ql::qlbuild
