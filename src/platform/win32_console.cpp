// The Win32 layer's console: the standard handles, the text going out (UTF-16
// on a console, bytes elsewhere), the end of the run and the window that
// Explorer opened for it.
#include "platform/win32_layer.h"

#include <cstring>

namespace ql {
namespace {

using win32::toHandle;

constexpr const char* kHoldWindowText = "Press any key to close this window.";

// The number of bytes of the UTF-8 sequence that `lead` starts; 1 for a byte
// that starts none, so that it is passed on (and shown as invalid) alone.
size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  return 1;
}

// The length of `bytes` without a UTF-8 sequence that is cut off at its end.
size_t completePrefix(const char* bytes, size_t count) {
  const size_t lookBack = count < 3 ? count : 3;
  for (size_t back = 1; back <= lookBack; ++back) {
    const unsigned char c = static_cast<unsigned char>(bytes[count - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return sequenceLength(c) > back ? count - back : count;
  }
  return count;
}

}  // namespace

size_t wideTextFromBytes(const char* bytes, size_t count, wchar_t* out, size_t capacity,
                         size_t* used) {
  const size_t complete = completePrefix(bytes, count);
  *used = complete;
  if (complete == 0) return 0;
  const int length = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(complete), out,
                                         static_cast<int>(capacity));
  return length > 0 ? static_cast<size_t>(length) : 0;
}

// The corrected view's record: one per process, since one view runs at a
// time, reserved when first asked for. The PE toolchain puts zeroed data of
// this size into the file, so it comes from VirtualAlloc, whose pages are
// zero and cost nothing until touched; without it the view scans again.
namespace {
ViewRecordArea* viewRecord = nullptr;
}  // namespace

ViewRecordArea* Win32Platform::viewRecordArea() {
  if (viewRecord == nullptr) {
    viewRecord = static_cast<ViewRecordArea*>(
        VirtualAlloc(nullptr, sizeof(ViewRecordArea), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  }
  return viewRecord;
}

Win32Platform::Win32Platform()
    : Win32Platform(GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                    aloneInConsole()) {}

Win32Platform::Win32Platform(void* input, void* output, bool holdWindowAtExit)
    : input_(input), output_(output) {
  DWORD mode = 0;
  outputIsConsole_ = GetConsoleMode(toHandle(output_), &mode) != 0;
  inputIsConsole_ = GetConsoleMode(toHandle(input_), &mode) != 0;
  inputIsPipe_ = !inputIsConsole_ && GetFileType(toHandle(input_)) == FILE_TYPE_PIPE;
  // Without a console to show it on, the closing question would wait for
  // nothing.
  holdWindowAtExit_ = holdWindowAtExit && outputIsConsole_ && inputIsConsole_;
}

Win32Platform::~Win32Platform() = default;

// Bytes go out as they are when standard output is a file or a pipe.
void Win32Platform::writeAll(const char* bytes, size_t count) {
  while (count > 0) {
    DWORD written = 0;
    if (!WriteFile(toHandle(output_), bytes, static_cast<DWORD>(count), &written, nullptr) ||
        written == 0) {
      return;  // a failed write to the console is ignored
    }
    bytes += written;
    count -= written;
  }
}

// A console shows UTF-16: the bytes are decoded as UTF-8, and a sequence cut
// at the end of one write is completed by the next.
void Win32Platform::writeConsole(const char* bytes, size_t count) {
  char joined[kConsoleChunk + sizeof consoleCarry_];
  while (count > 0 || consoleCarryLength_ > 0) {
    const size_t room = sizeof joined - consoleCarryLength_;
    const size_t taken = count < room ? count : room;
    std::memcpy(joined, consoleCarry_, consoleCarryLength_);
    std::memcpy(joined + consoleCarryLength_, bytes, taken);
    const size_t length = consoleCarryLength_ + taken;
    bytes += taken;
    count -= taken;
    wchar_t wide[sizeof joined];
    size_t used = 0;
    const size_t wideLength = wideTextFromBytes(joined, length, wide, sizeof joined, &used);
    if (wideLength > 0) {
      DWORD written = 0;
      WriteConsoleW(toHandle(output_), wide, static_cast<DWORD>(wideLength), &written, nullptr);
    }
    consoleCarryLength_ = length - used;
    std::memcpy(consoleCarry_, joined + used, consoleCarryLength_);
    if (count == 0) return;  // the cut sequence waits for the next write
  }
}

void Win32Platform::emit(const char* bytes, size_t count) {
  if (outputIsConsole_) {
    writeConsole(bytes, count);
  } else {
    writeAll(bytes, count);
  }
}

// Both routes are written through, so that redirected output reads in the
// order a console shows it; what one call brings leaves in one write (a few
// for long texts), never one per character.
void Win32Platform::writeOutput(OutputRoute /*route*/, const char* bytes, size_t count,
                                TextCharset charset) {
  // The program's text is UTF-8 already; the Latin-1 letters of the intro
  // texts become UTF-8 too, so that a console shows "ü" for 0xFC and a file
  // holds the same text as the POSIX build writes in a UTF-8 locale. Each
  // character goes into one piece whole.
  char encoded[kConsoleChunk];
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (used + 2 > sizeof encoded) {
      emit(encoded, used);
      used = 0;
    }
    if (charset == TextCharset::Latin1 && c >= 0x80) {
      encoded[used++] = static_cast<char>(0xC0 | (c >> 6));
      encoded[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      encoded[used++] = static_cast<char>(c);
    }
  }
  if (used > 0) emit(encoded, used);
}

void Win32Platform::writeLineBreak(OutputRoute route) {
  writeOutput(route, "\r\n", 2, TextCharset::Host);
}

// Keys typed while the patch ran would close the window before the result is
// read, so they are dropped first.
void Win32Platform::holdWindow() {
  writeLineBreak(OutputRoute::Shared);
  writeOutput(OutputRoute::Shared, kHoldWindowText, std::strlen(kHoldWindowText),
              TextCharset::Host);
  FlushConsoleInputBuffer(toHandle(input_));
  readKey();
}

void Win32Platform::exitProcess(int status, bool lineOpen) {
  // On a console the last line is ended, so that the prompt of the shell
  // does not stick to it; redirected output stays exactly as written.
  if (lineOpen && outputIsConsole_) writeConsole("\r\n", 2);
  if (holdWindowAtExit_) holdWindow();
  ExitProcess(static_cast<UINT>(status & 0xFF));
}

namespace {

// Wine draws a console on the Unix terminal it was started from, with a
// window that is never shown. That terminal stays when the program ends, so
// nothing needs holding. Windows itself has no wine_get_version; there the
// question is never asked.
bool onWineTerminalConsole() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return false;
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (user32 == nullptr) return false;
  using IsWindowVisibleFunction = BOOL(WINAPI*)(HWND);
  const auto isWindowVisible =
      reinterpret_cast<IsWindowVisibleFunction>(
          reinterpret_cast<void*>(GetProcAddress(user32, "IsWindowVisible")));
  HWND window = GetConsoleWindow();
  return isWindowVisible != nullptr && (window == nullptr || !isWindowVisible(window));
}

}  // namespace

bool Win32Platform::aloneInConsole() {
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1 && !onWineTerminalConsole();
}

}  // namespace ql
