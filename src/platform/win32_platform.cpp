#include "platform/win32_platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <cwchar>

namespace ql {
namespace {

// The interrupt that asked the run to end. The console control handler runs
// on a thread of its own, so the value is only ever exchanged atomically.
volatile LONG gInterruptSignal = 0;

constexpr LONG kSignalInterrupt = 2;  // SIGINT
constexpr LONG kSignalHangUp = 1;     // SIGHUP

// Room for a path in wide characters: the program's 255 bytes made absolute
// against a current directory of any usual depth.
constexpr size_t kWidePathCapacity = 1024;

// Paths at least this long get the "\\?\" prefix; CreateDirectoryW stops
// below MAX_PATH already (it keeps room for an 8.3 name).
constexpr DWORD kPrefixFrom = MAX_PATH - 12;

constexpr const char* kHoldWindowText = "Press any key to close this window.";

HANDLE toHandle(void* handle) { return static_cast<HANDLE>(handle); }

BOOL WINAPI onConsoleControl(DWORD controlType) {
  return Win32Platform::noteControlEvent(controlType) ? TRUE : FALSE;
}

// DOS timer ticks (65536 per hour of the PIT's 1.19318 MHz, 18.2 per second)
// from the milliseconds since the system started.
uint8_t timerTickLowByte() {
  const unsigned long long milliseconds = GetTickCount64();
  return static_cast<uint8_t>(milliseconds * 1193180ULL / 65536000ULL);
}

bool isPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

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

// The wide string of a UTF-8 text that must be valid; false when it is not
// or does not fit.
bool strictWide(const char* text, wchar_t* out, size_t capacity) {
  if (text[0] == '\0') {
    out[0] = L'\0';
    return capacity > 0;
  }
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out,
                                         static_cast<int>(capacity));
  return length > 0;
}

// UTF-8 of a wide string; false (and "") when it does not fit.
bool utf8FromWide(const wchar_t* text, char* out, size_t capacity) {
  out[0] = '\0';
  if (capacity == 0) return false;
  if (text[0] == L'\0') return true;
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(capacity),
                                         nullptr, nullptr);
  if (length <= 0) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// Calls `operation` with the wide form of a DOS path, or fails.
template <typename Operation>
bool withWidePath(const char* dosPath, Operation operation) {
  wchar_t widePath[kWidePathCapacity];
  if (!widePathFromDos(dosPath, widePath, kWidePathCapacity)) return false;
  return operation(widePath);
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

bool widePathFromDos(const char* dosPath, wchar_t* out, size_t capacity) {
  if (std::strlen(dosPath) > kMaxPathLength || dosPath[0] == '\0') return false;
  wchar_t relative[kMaxPathLength + 1];
  if (!strictWide(dosPath, relative, kMaxPathLength + 1)) return false;
  for (wchar_t* c = relative; *c != L'\0'; ++c) {
    if (*c == L'/') *c = L'\\';
  }
  // Room is kept in front for the longest prefix, "\\?\UNC\" less the "\\"
  // that it replaces.
  constexpr size_t kRoom = 6;
  if (capacity <= kRoom + 1) return false;
  wchar_t* full = out + kRoom;
  const DWORD length =
      GetFullPathNameW(relative, static_cast<DWORD>(capacity - kRoom), full, nullptr);
  if (length == 0 || length >= capacity - kRoom) return false;
  const bool prefixed = std::wcsncmp(full, L"\\\\?\\", 4) == 0;
  if (prefixed || length < kPrefixFrom) {
    std::memmove(out, full, (length + 1) * sizeof(wchar_t));
    return true;
  }
  if (isPathSeparator(full[0]) && isPathSeparator(full[1])) {
    // \\server\share\... becomes \\?\UNC\server\share\...
    std::memmove(out + 8, full + 2, (length - 1) * sizeof(wchar_t));
    std::memcpy(out, L"\\\\?\\UNC\\", 8 * sizeof(wchar_t));
  } else {
    std::memmove(out + 4, full, (length + 1) * sizeof(wchar_t));
    std::memcpy(out, L"\\\\?\\", 4 * sizeof(wchar_t));
  }
  return true;
}

size_t wideTextFromBytes(const char* bytes, size_t count, wchar_t* out, size_t capacity,
                         size_t* used) {
  const size_t complete = completePrefix(bytes, count);
  *used = complete;
  if (complete == 0) return 0;
  const int length = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(complete), out,
                                         static_cast<int>(capacity));
  return length > 0 ? static_cast<size_t>(length) : 0;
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

Win32Platform::~Win32Platform() { flushShared(); }

// The lowest free entry of the handle table, or -1 when all are taken.
int Win32Platform::freeSlot() const {
  for (int slot = 0; slot < kMaxHandles; ++slot) {
    if (handles_[slot] == nullptr) return slot;
  }
  return -1;
}

// The Win32 handle behind one of the program's handles, or nullptr.
void* Win32Platform::fileOf(int handle) const {
  return handle >= 0 && handle < kMaxHandles ? handles_[handle] : nullptr;
}

int Win32Platform::openReadOnly(const char* path) {
  const int slot = freeSlot();
  if (slot < 0) return -1;
  HANDLE file = INVALID_HANDLE_VALUE;
  withWidePath(path, [&](const wchar_t* wide) {
    // Sharing everything keeps the run from standing in another program's
    // way, as a POSIX open does; directories do not open without
    // FILE_FLAG_BACKUP_SEMANTICS.
    file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE;
  });
  if (file == INVALID_HANDLE_VALUE) return -1;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return -1;
  }
  handles_[slot] = file;
  return slot;
}

int Win32Platform::createExclusive(const char* path) {
  const int slot = freeSlot();
  if (slot < 0) return -1;
  HANDLE file = INVALID_HANDLE_VALUE;
  withWidePath(path, [&](const wchar_t* wide) {
    // CREATE_NEW refuses every existing name.
    file = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    return file != INVALID_HANDLE_VALUE;
  });
  if (file == INVALID_HANDLE_VALUE) return -1;
  handles_[slot] = file;
  return slot;
}

int32_t Win32Platform::readBytes(int handle, void* buffer, uint32_t count) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return -1;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    DWORD moved = 0;
    if (!ReadFile(file, bytes + done, count - done, &moved, nullptr)) {
      return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    if (moved == 0) break;  // end of file
    done += moved;
  }
  return static_cast<int32_t>(done);
}

int32_t Win32Platform::writeBytes(int handle, const void* buffer, uint32_t count) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    DWORD moved = 0;
    if (!WriteFile(file, bytes + done, count - done, &moved, nullptr) ||
        moved == 0) {
      return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    done += moved;
  }
  return static_cast<int32_t>(done);
}

bool Win32Platform::seekTo(int handle, int64_t position) {
  HANDLE file = fileOf(handle);
  if (file == nullptr || position < 0) return false;
  LARGE_INTEGER distance;
  distance.QuadPart = position;
  return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != 0;
}

int64_t Win32Platform::fileSize(int handle) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return -1;
  LARGE_INTEGER size;
  return GetFileSizeEx(file, &size) ? size.QuadPart : -1;
}

int64_t Win32Platform::filePosition(int handle) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return -1;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER position;
  return SetFilePointerEx(file, zero, &position, FILE_CURRENT)
             ? position.QuadPart
             : -1;
}

bool Win32Platform::closeHandle(int handle) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return false;
  const bool closed = CloseHandle(file) != 0;
  handles_[handle] = nullptr;
  return closed;
}

bool Win32Platform::setFileTime(int handle, uint32_t dosDateTime) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return false;
  FILETIME local;
  FILETIME universal;
  if (!DosDateTimeToFileTime(static_cast<WORD>(dosDateTime >> 16),
                             static_cast<WORD>(dosDateTime & 0xFFFF), &local) ||
      !LocalFileTimeToFileTime(&local, &universal)) {
    return false;
  }
  return SetFileTime(file, nullptr, nullptr, &universal) != 0;
}

bool Win32Platform::syncHandle(int handle) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return false;
  return FlushFileBuffers(file) != 0;
}

// NTFS journals its directory entries, and Win32 offers no flush of a
// directory to a program without administrator rights; a rename is as
// durable as the file system makes it.
bool Win32Platform::syncDirectory(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) {
    const DWORD attributes = GetFileAttributesW(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  });
}

bool Win32Platform::deleteFile(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) { return DeleteFileW(wide) != 0; });
}

bool Win32Platform::renameFile(const char* from, const char* to) {
  wchar_t wideFrom[kWidePathCapacity];
  wchar_t wideTo[kWidePathCapacity];
  if (!widePathFromDos(from, wideFrom, kWidePathCapacity) ||
      !widePathFromDos(to, wideTo, kWidePathCapacity)) {
    return false;
  }
  // Without MOVEFILE_REPLACE_EXISTING an existing name is refused, and
  // without MOVEFILE_COPY_ALLOWED the move stays on its volume. A file held
  // open by another program without delete sharing cannot be moved.
  return MoveFileExW(wideFrom, wideTo, 0) != 0;
}

bool Win32Platform::getAttributes(const char* path, uint8_t* attributes) {
  return withWidePath(path, [&](const wchar_t* wide) {
    const DWORD found = GetFileAttributesW(wide);
    if (found == INVALID_FILE_ATTRIBUTES) return false;
    // The low bits are the DOS attributes themselves.
    *attributes = static_cast<uint8_t>(found & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                                FILE_ATTRIBUTE_ARCHIVE));
    return true;
  });
}

bool Win32Platform::setAttributes(const char* path, uint8_t attributes) {
  return withWidePath(path, [&](const wchar_t* wide) {
    const DWORD found = GetFileAttributesW(wide);
    // A link has no attributes of its own worth changing: they would be the
    // target's, which may lie outside the package.
    if (found == INVALID_FILE_ATTRIBUTES || (found & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    DWORD wanted = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(wide, wanted) != 0;
  });
}

bool Win32Platform::makeDirectory(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) { return CreateDirectoryW(wide, nullptr) != 0; });
}

bool Win32Platform::removeDirectory(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) { return RemoveDirectoryW(wide) != 0; });
}

namespace {

// What Windows knows of the file at a name, without following a link; false
// when nothing can be opened there.
bool identityOf(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* information) {
  HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(file, information) != 0;
  CloseHandle(file);
  return known;
}

// Appends the eight hex digits of `value`.
wchar_t* appendHex(wchar_t* out, DWORD value) {
  for (int shift = 28; shift >= 0; shift -= 4) {
    *out++ = L"0123456789abcdef"[(value >> shift) & 0xF];
  }
  *out = L'\0';
  return out;
}

// The name of a directory's lock: the same for every spelling of its path.
bool lockNameOf(const char* dosPath, wchar_t* name, const wchar_t* space) {
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = withWidePath(dosPath, [&](const wchar_t* wide) {
    return identityOf(wide, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  });
  if (!known) return false;
  wchar_t* end = name;
  for (const wchar_t* c = space; *c != L'\0'; ++c) *end++ = *c;
  for (const wchar_t* c = L"quillon-lock-"; *c != L'\0'; ++c) *end++ = *c;
  end = appendHex(end, information.dwVolumeSerialNumber);
  end = appendHex(end, information.nFileIndexHigh);
  appendHex(end, information.nFileIndexLow);
  return true;
}

}  // namespace

bool Win32Platform::nameTaken(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) {
    // The attributes of a link are its own: a dangling one counts too.
    return GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
  });
}

bool Win32Platform::isRealDirectory(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) {
    const DWORD attributes = GetFileAttributesW(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  });
}

// Hard links and other spellings of one path share the volume and file
// index.
bool Win32Platform::sameFile(const char* first, const char* second) {
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  return withWidePath(first, [&](const wchar_t* wide) { return identityOf(wide, &a); }) &&
         withWidePath(second, [&](const wchar_t* wide) { return identityOf(wide, &b); }) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// A mutex of the Global namespace also keeps out runs in other sessions; a
// Local one serves where Global objects cannot be made. A mutex whose owner
// died is handed over abandoned, which is as good as free.
int Win32Platform::lockDirectory(const char* path, bool wait) {
  int slot = -1;
  for (int i = 0; i < kMaxLocks && slot < 0; ++i) {
    if (locks_[i] == nullptr) slot = i;
  }
  wchar_t name[96];
  if (slot < 0 || !lockNameOf(path, name, L"Global\\")) return -1;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr && lockNameOf(path, name, L"Local\\")) {
    mutex = CreateMutexW(nullptr, FALSE, name);
  }
  if (mutex == nullptr) return -1;
  const DWORD result = WaitForSingleObject(mutex, wait ? INFINITE : 0);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return result == WAIT_TIMEOUT ? kLockBusy : -1;
  }
  locks_[slot] = mutex;
  return slot;
}

void Win32Platform::unlockDirectory(int lock) {
  if (lock < 0 || lock >= kMaxLocks || locks_[lock] == nullptr) return;
  ReleaseMutex(toHandle(locks_[lock]));
  CloseHandle(toHandle(locks_[lock]));
  locks_[lock] = nullptr;
}

const char* Win32Platform::environment(const char* name) {
  char* value = values_[nextValue_];
  nextValue_ = 1 - nextValue_;
  value[0] = '\0';
  wchar_t wideName[64];
  if (!strictWide(name, wideName, 64)) return value;
  wchar_t wideValue[kValueCapacity / 3];
  const DWORD length = GetEnvironmentVariableW(wideName, wideValue, kValueCapacity / 3);
  if (length == 0 || length >= kValueCapacity / 3) return value;
  utf8FromWide(wideValue, value, kValueCapacity);
  return value;
}

const char* Win32Platform::hostTempDirectory() {
  wchar_t wide[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, wide);
  tempDirectory_[0] = '\0';
  if (length == 0 || length > MAX_PATH) return tempDirectory_;
  // The program adds its own separator.
  if (length > 3 && wide[length - 1] == L'\\') wide[length - 1] = L'\0';
  utf8FromWide(wide, tempDirectory_, sizeof tempDirectory_);
  return tempDirectory_;
}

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
  char joined[kSharedBufferSize + sizeof consoleCarry_];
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

void Win32Platform::flushShared() {
  emit(sharedBuffer_, sharedUsed_);
  sharedUsed_ = 0;
}

void Win32Platform::sendShared(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (sharedUsed_ == kSharedBufferSize) flushShared();
    sharedBuffer_[sharedUsed_++] = bytes[i];
  }
  // Written through, so that redirected output reads in the order a
  // console shows it.
  flushShared();
}

void Win32Platform::writeOutput(OutputRoute route, const char* bytes, size_t count,
                                TextCharset charset) {
  // The program's text is UTF-8 already; the Latin-1 letters of the intro
  // texts become UTF-8 too, so that a console shows "ü" for 0xFC and a file
  // holds the same text as the POSIX build writes in a UTF-8 locale.
  char encoded[2];
  for (size_t i = 0; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length = 1;
    encoded[0] = static_cast<char>(c);
    if (charset == TextCharset::Latin1 && c >= 0x80) {
      encoded[0] = static_cast<char>(0xC0 | (c >> 6));
      encoded[1] = static_cast<char>(0x80 | (c & 0x3F));
      length = 2;
    }
    if (route == OutputRoute::Shared) {
      sendShared(encoded, length);
    } else {
      emit(encoded, length);
    }
  }
}

void Win32Platform::writeLineBreak(OutputRoute route) {
  writeOutput(route, "\r\n", 2, TextCharset::Host);
}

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
    if (inputEnded_ || gInterruptSignal != 0) return '\r';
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

// Keys typed while the patch ran would close the window before the result is
// read, so they are dropped first.
void Win32Platform::holdWindow() {
  writeLineBreak(OutputRoute::Shared);
  writeOutput(OutputRoute::Shared, kHoldWindowText, std::strlen(kHoldWindowText),
              TextCharset::Host);
  flushShared();
  FlushConsoleInputBuffer(toHandle(input_));
  readKey();
}

void Win32Platform::exitProcess(int status, bool lineOpen) {
  flushShared();
  // On a console the last line is ended, so that the prompt of the shell
  // does not stick to it; redirected output stays exactly as written.
  if (lineOpen && outputIsConsole_) writeConsole("\r\n", 2);
  if (holdWindowAtExit_) holdWindow();
  ExitProcess(static_cast<UINT>(status & 0xFF));
}

void Win32Platform::ownPathFromModule(char* out, size_t capacity) {
  out[0] = '\0';
  wchar_t wide[kWidePathCapacity];
  const DWORD length = GetModuleFileNameW(nullptr, wide, kWidePathCapacity);
  // A full buffer means a cut path, which would name another file.
  if (length == 0 || length >= kWidePathCapacity) return;
  utf8FromWide(wide, out, capacity);
}

bool Win32Platform::argumentFromWide(const wchar_t* argument, char* out, size_t capacity) {
  // The program cuts every string at 255 characters anyway; only that much
  // is converted, so that a longer argument still arrives (cut).
  wchar_t cut[kMaxPathLength + 1];
  size_t length = 0;
  while (length < kMaxPathLength && argument[length] != L'\0') {
    cut[length] = argument[length];
    ++length;
  }
  if (length > 0 && cut[length - 1] >= 0xD800 && cut[length - 1] < 0xDC00) --length;
  cut[length] = L'\0';
  if (!utf8FromWide(cut, out, capacity)) return false;
  for (char* c = out; *c != '\0'; ++c) {
    if (*c == '/') *c = '\\';
  }
  return true;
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
