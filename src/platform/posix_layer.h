// What the files of the POSIX layer share: the terminal's saved state,
// which the signal handlers restore, and the signal that asked the run to
// end. Signal handlers reach them, so they live outside any object.
#pragma once

#include <signal.h>

namespace ql {
namespace posix {

// Set only by the handler of SIGINT, SIGTERM and SIGHUP (posix_signals.cpp).
extern volatile sig_atomic_t gInterruptSignal;

// Puts the terminal back as it was before the keyboard went into
// single-key mode (posix_keyboard.cpp); nothing when it never did.
void restoreTerminal();

}  // namespace posix
}  // namespace ql
