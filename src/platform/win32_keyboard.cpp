// The Win32 layer's keyboard: the console's input buffer, or the bytes of
// standard input when it is no console, and the timer tick.
#include "platform/win32_layer.h"

namespace ql {
namespace {

using win32::toHandle;

// DOS timer ticks (65536 per hour of the PIT's 1.19318 MHz, 18.2 per second)
// from the milliseconds since the system started.
uint8_t timerTickLowByte() {
  const unsigned long long milliseconds = GetTickCount64();
  return static_cast<uint8_t>(milliseconds * 1193180ULL / 65536000ULL);
}

// A key typed at the console as the BIOS would give it: its character code,
// the Latin-1 letters as their code, everything beyond as "?".
uint8_t keyCodeOf(wchar_t character) {
  return character < 0x100 ? static_cast<uint8_t>(character) : static_cast<uint8_t>('?');
}

bool isTypedKey(const INPUT_RECORD& record) {
  return record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
         record.Event.KeyEvent.uChar.UnicodeChar != 0;
}

}  // namespace

// True when a typed key is first in the console's input buffer; the mouse,
// focus, resize and key-release events before it are read away.
bool Win32Platform::consoleKeyWaiting() {
  for (;;) {
    INPUT_RECORD record;
    DWORD count = 0;
    if (!PeekConsoleInputW(toHandle(input_), &record, 1, &count) || count == 0) return false;
    if (isTypedKey(record)) return true;
    ReadConsoleInputW(toHandle(input_), &record, 1, &count);
  }
}

// Reads one byte of input that is not a console into pendingKey_ without
// waiting; notes the end of input, after which no key is ever waiting.
bool Win32Platform::fetchPendingKey() {
  if (pendingKey_ >= 0) return true;
  if (inputEnded_) return false;
  if (inputIsPipe_) {
    DWORD available = 0;
    if (PeekNamedPipe(toHandle(input_), nullptr, 0, nullptr, &available, nullptr)) {
      if (available == 0) return false;
    } else if (GetLastError() == ERROR_BROKEN_PIPE) {
      inputEnded_ = true;  // the writing end is gone
      return false;
    }
    // A pipe that cannot be looked into (Wine's for a Unix pipe) is read
    // like a file: the read waits for the next byte or the end.
  }
  unsigned char byte;
  DWORD moved = 0;
  if (ReadFile(toHandle(input_), &byte, 1, &moved, nullptr) && moved == 1) {
    pendingKey_ = byte;
    return true;
  }
  inputEnded_ = true;
  return false;
}

bool Win32Platform::keyWaiting() {
  return inputIsConsole_ ? consoleKeyWaiting() : fetchPendingKey();
}

// A short wait for input that an interrupt cuts short.
void Win32Platform::waitForInput() {
  if (inputIsConsole_) {
    WaitForSingleObject(toHandle(input_), 50);
  } else {
    Sleep(10);
  }
}

// A console keyboard never ends; other input ends with its last byte.
bool Win32Platform::inputEnded() {
  if (inputIsConsole_) return false;
  return !fetchPendingKey() && inputEnded_;
}

uint8_t Win32Platform::readKey() {
  for (;;) {
    if (inputIsConsole_) {
      if (consoleKeyWaiting()) {
        INPUT_RECORD record;
        DWORD count = 0;
        ReadConsoleInputW(toHandle(input_), &record, 1, &count);
        return keyCodeOf(record.Event.KeyEvent.uChar.UnicodeChar);
      }
    } else if (fetchPendingKey()) {
      const uint8_t key = static_cast<uint8_t>(pendingKey_);
      pendingKey_ = -1;
      return key;
    }
    // An interrupt ends the wait like the end of input.
    if (inputEnded_ || Win32Platform::pendingInterrupt() != 0) return '\r';
    waitForInput();
  }
}

void Win32Platform::pauseTick() {
  uint8_t last = timerTickLowByte();
  int changes = 0;
  while (changes < 2) {
    Sleep(2);
    const uint8_t now = timerTickLowByte();
    if (now != last) {
      ++changes;
      last = now;
    }
  }
}

}  // namespace ql
