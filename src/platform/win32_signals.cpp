// The Win32 layer's interrupts: the console control events noted for the
// run as the POSIX signals are.
#include "platform/win32_layer.h"

namespace ql {
namespace {

// The interrupt that asked the run to end. The console control handler runs
// on a thread of its own, so the value is only ever exchanged atomically.
volatile LONG gInterruptSignal = 0;

constexpr LONG kSignalInterrupt = 2;  // SIGINT
constexpr LONG kSignalHangUp = 1;     // SIGHUP

BOOL WINAPI onConsoleControl(DWORD controlType) {
  return Win32Platform::noteControlEvent(controlType) ? TRUE : FALSE;
}

}  // namespace

bool Win32Platform::noteControlEvent(unsigned long controlType) {
  switch (controlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      InterlockedExchange(&gInterruptSignal, kSignalInterrupt);
      return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      InterlockedExchange(&gInterruptSignal, kSignalHangUp);
      return true;
    default:
      return false;
  }
}

void Win32Platform::clearInterrupt() { InterlockedExchange(&gInterruptSignal, 0); }

void Win32Platform::watchInterrupts() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

int Win32Platform::pendingInterrupt() {
  return static_cast<int>(InterlockedCompareExchange(&gInterruptSignal, 0, 0));
}

}  // namespace ql
