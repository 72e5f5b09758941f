// The signals that ask a run to end: they are only noted, and the run ends
// itself at its next safe point.
#include "platform/posix_layer.h"
#include "platform/posix_platform.h"

#include <initializer_list>

namespace ql {
namespace posix {

volatile sig_atomic_t gInterruptSignal = 0;

}  // namespace posix

namespace {

void noteInterrupt(int signalNumber) { posix::gInterruptSignal = signalNumber; }

}  // namespace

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

int PosixPlatform::pendingInterrupt() { return posix::gInterruptSignal; }

}  // namespace ql
