// KEYS.EXE: a test helper for DOSBox that types for the program started
// after it, through the BIOS keyboard buffer (int 16h service 05h).
//
//   KEYS y        the applier's question finds "y" already typed
//   KEYS CR       Enter; "^C" is Ctrl-C
//   KEYS /D 36 x  stays resident and types "x" 36 timer ticks (about two
//                 seconds) later, from the timer hook (int 1Ch): a key
//                 pressed while the applier waits for one
#include <cstdint>

extern "C" {
volatile uint8_t dosBreakPending = 0;
uint16_t dosPspSegment = 0;
uint16_t keysDelay = 0;
uint16_t keysPending[32] = {};

struct DosRegisters {
  uint16_t ax, bx, cx, dx, si, di, flags;
};
// The routines of dos_start.S and keys_tick.S take their arguments on the
// stack, whatever the convention the C++ code is built with.
[[gnu::regparm(0)]] void dosCall(DosRegisters* registers);
[[gnu::regparm(0)]] void farCopy(uint32_t segment, uint32_t offset, void* to, uint32_t count);
[[gnu::regparm(0)]] uint32_t getVector(uint32_t number);
[[gnu::regparm(0)]] void setVector(uint32_t number, uint32_t segmentOffset);
uint32_t codeSegment();
void keysTickHandler();
[[gnu::regparm(0)]] void keysSetOldTick(uint32_t segmentOffset);
[[gnu::regparm(0)]] void keysType(uint32_t key);
}

namespace {

// The BIOS key word (scan code high, character low) of one argument.
int keysOf(const char* word, uint16_t* out) {
  if (word[0] == 'C' && word[1] == 'R' && word[2] == '\0') {
    out[0] = 0x1C0D;
    return 1;
  }
  if (word[0] == '^' && word[1] == 'C' && word[2] == '\0') {
    out[0] = 0x2E03;
    return 1;
  }
  int count = 0;
  for (; word[count] != '\0'; ++count) out[count] = static_cast<uint8_t>(word[count]);
  return count;
}

[[noreturn]] void exitWith(uint16_t ax, uint16_t dx = 0) {
  DosRegisters registers{ax, 0, 0, dx, 0, 0, 0};
  dosCall(&registers);
  __builtin_unreachable();
}

}  // namespace

extern "C" [[noreturn]] void dosMain() {
  char tail[128];
  farCopy(dosPspSegment, 0x80, tail, sizeof tail);
  const int length = static_cast<uint8_t>(tail[0]) > 126 ? 126 : static_cast<uint8_t>(tail[0]);
  char* text = tail + 1;
  text[length] = '\0';
  const char* words[16];
  int wordCount = 0;
  for (char* at = text; *at != '\0' && wordCount < 16;) {
    while (*at == ' ' || *at == '\r') *at++ = '\0';
    if (*at == '\0') break;
    words[wordCount++] = at;
    while (*at != '\0' && *at != ' ' && *at != '\r') ++at;
  }
  int first = 0;
  uint16_t delay = 0;
  if (wordCount >= 2 && words[0][0] == '/' && (words[0][1] == 'D' || words[0][1] == 'd')) {
    for (const char* d = words[1]; *d >= '0' && *d <= '9'; ++d) {
      delay = static_cast<uint16_t>(delay * 10 + (*d - '0'));
    }
    first = 2;
  }
  int keyCount = 0;
  for (int i = first; i < wordCount && keyCount < 24; ++i) {
    keyCount += keysOf(words[i], keysPending + keyCount);
  }
  keysPending[keyCount] = 0;
  if (delay == 0) {
    for (int i = 0; i < keyCount; ++i) keysType(keysPending[i]);
    exitWith(0x4C00);
  }
  keysDelay = delay;
  keysSetOldTick(getVector(0x1C));
  const auto handler = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(&keysTickHandler));
  setVector(0x1C, (codeSegment() << 16) | handler);
  // Stay resident: the program up to the end of its 64 KB data segment.
  uint16_t dataSegment;
  asm volatile("movw %%ds, %0" : "=r"(dataSegment));
  exitWith(0x3100, static_cast<uint16_t>(dataSegment - dosPspSegment + 0x1000));
}
