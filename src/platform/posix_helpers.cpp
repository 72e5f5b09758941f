// Helper threads of the POSIX host (Platform::startHelper) and the reads a
// helper makes of a file the main thread is using.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include "platform/posix_file_cache.h"
#include "platform/posix_platform.h"

namespace ql {
namespace {

// At most one helper for each lane of the scan ahead runs at a time.
constexpr unsigned kMaxHelpers = kScanAheadLanes;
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

// The processors the run may use (as taskset or a container limits them):
// a helper beyond one for each processor but the main thread's would only
// take turns with it.
unsigned processorsToUse() {
  uint64_t set[16] = {};
  unsigned count = 0;
  if (sched_getaffinity(0, sizeof set, reinterpret_cast<cpu_set_t*>(set)) != 0) return 1;
  for (const uint64_t word : set) count += static_cast<unsigned>(__builtin_popcountll(word));
  return count;
}

}  // namespace

ScanAheadArea* PosixPlatform::scanAheadArea() { return &gScanAhead; }

// New threads take the creating thread's signal mask, so every signal is
// blocked for the time of the creation: an interrupt reaches the main
// thread alone. The default stack is untouched but for the few pages a
// block's scan uses.
bool PosixPlatform::startHelper(void (*work)(void* context), void* context) {
  Helpers& helpers = gHelpers;
  if (helpers.running == kMaxHelpers || helpers.running + 1 >= processorsToUse()) return false;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  HelperStart& start = helpers.starts[helpers.running];
  start = HelperStart{work, context};
  const bool started = pthread_create(&helpers.threads[helpers.running], nullptr, runHelper, &start) == 0;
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

bool PosixPlatform::readAt(int handle, int64_t position, void* buffer, uint32_t count) {
  return posix_cache::hostReadAt(handle, buffer, count, position) == static_cast<int32_t>(count);
}

}  // namespace ql
