// The BIOS keyboard and timer: single keys from standard input, ticks from
// the monotonic clock.
#include "platform/posix_layer.h"
#include "platform/posix_platform.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <initializer_list>

namespace ql {
namespace {

// The terminal's settings before the keyboard went into single-key mode.
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalChanged = 0;

// A signal that ends the run must not leave the user's terminal without echo.
void restoreTerminalAndDie(int signalNumber) {
  posix::restoreTerminal();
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

}  // namespace

void posix::restoreTerminal() {
  if (gTerminalChanged) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
    gTerminalChanged = 0;
  }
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
    if (inputEnded_ || posix::gInterruptSignal != 0) return '\r';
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

}  // namespace ql
