// Helper threads of the POSIX host (Platform::startHelper) and the reads a
// helper makes of a file the main thread is using.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix_platform.h"

namespace ql {
namespace {

// At most one helper for each lane of the scan ahead runs at a time.
constexpr unsigned kMaxHelpers = kScanAheadLanes;
// A helper scans one block at a time on a stack of its own.
constexpr size_t kHelperStack = 256 * 1024;
// How long a helper with nothing to do lets go of its processor: a few
// blocks' worth of the decoder's time, so that it is back before the
// blocks it keeps ready are used up.
constexpr long kPauseNanoseconds = 20 * 1000;

struct HelperStart {
  void (*work)(void* context);
  void* context;
};

struct Helpers {
  pthread_t threads[kMaxHelpers];
  HelperStart starts[kMaxHelpers];
  unsigned running = 0;
};
Helpers gHelpers;

void* runHelper(void* start) {
  const HelperStart& helper = *static_cast<const HelperStart*>(start);
  helper.work(helper.context);
  return nullptr;
}

// The blocks kept ready: zeroed data, untouched until helpers run.
ScanAheadArea gScanAhead;

// A helper on one processor would only take turns with the main thread.
bool processorsToSpare() { return sysconf(_SC_NPROCESSORS_ONLN) > 1; }

}  // namespace

ScanAheadArea* PosixPlatform::scanAheadArea() { return &gScanAhead; }

// New threads take the creating thread's signal mask, so every signal is
// blocked for the time of the creation: an interrupt reaches the main
// thread alone.
bool PosixPlatform::startHelper(void (*work)(void* context), void* context) {
  Helpers& helpers = gHelpers;
  if (helpers.running == kMaxHelpers || !processorsToSpare()) return false;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  const bool attributed = pthread_attr_init(&attributes) == 0;
  if (attributed) {
    const size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, kHelperStack > least ? kHelperStack : least);
  }
  HelperStart& start = helpers.starts[helpers.running];
  start = HelperStart{work, context};
  const bool started =
      pthread_create(&helpers.threads[helpers.running], attributed ? &attributes : nullptr, runHelper, &start) == 0;
  if (attributed) pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (started) ++helpers.running;
  return started;
}

void PosixPlatform::joinHelpers() {
  Helpers& helpers = gHelpers;
  for (unsigned i = 0; i < helpers.running; ++i) pthread_join(helpers.threads[i], nullptr);
  helpers.running = 0;
}

void PosixPlatform::pauseHelper() {
  const timespec pause{0, kPauseNanoseconds};
  nanosleep(&pause, nullptr);
}

// pread leaves the descriptor's position, which the main thread's cache
// keeps, as it is.
bool PosixPlatform::readAt(int handle, int64_t position, void* buffer, uint32_t count) {
  uint8_t* into = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t got = pread(handle, into, count, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    position += got;
    count -= static_cast<uint32_t>(got);
  }
  return true;
}

}  // namespace ql
