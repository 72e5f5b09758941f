#include "platform/dos_platform.h"

#include <cstring>

#include "common/code_page_437.h"
#include "common/mz_image.h"

// Set by the Ctrl-C and Ctrl-Break handlers of dos_start.S; the PSP segment
// is stored by the start-up code.
extern "C" {
volatile uint8_t dosBreakPending = 0;
uint16_t dosPspSegment = 0;
}

namespace ql {
namespace {

// The registers of one int 21h call; see dosCall in dos_start.S.
struct DosRegisters {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, flags = 0;
};

// The routines of dos_start.S take their arguments on the stack
// (regparm(0)), whatever the convention the rest of the image is built with.
extern "C" {
[[gnu::regparm(0)]] void dosCall(DosRegisters* registers);
[[gnu::regparm(0)]] uint32_t biosKeyboard(uint32_t ax);
[[gnu::regparm(0)]] void farCopy(uint32_t segment, uint32_t offset, void* to, uint32_t count);
[[gnu::regparm(0)]] uint32_t getVector(uint32_t number);
[[gnu::regparm(0)]] void setVector(uint32_t number, uint32_t segmentOffset);
uint32_t codeSegment();
void dosBreakHandler();
void dosCriticalErrorHandler();
}

constexpr uint16_t kCarryFlag = 0x0001;
constexpr uint32_t kZeroFlag = 0x0040;
constexpr uint16_t kStdout = 1;
constexpr uint16_t kBiosDataSegment = 0x40;
constexpr uint16_t kTickCountOffset = 0x6C;
// What pendingInterrupt reports for Ctrl-C and Ctrl-Break: the number of
// SIGINT, so that the exit status matches the other hosts' (128 + 2).
constexpr int kBreakSignal = 2;
constexpr uint8_t kCtrlC = 3;
constexpr uint8_t kVectors[3] = {0x23, 0x1B, 0x24};

uint16_t offsetOf(const void* pointer) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(pointer));
}

bool carry(const DosRegisters& registers) { return (registers.flags & kCarryFlag) != 0; }

// A path DOS can take: at most 127 characters.
bool fitsDos(const char* path) { return std::strlen(path) <= kMaxPathLength; }

// One int 21h call on a path in DS:DX; false when DOS reports an error.
bool pathCall(uint16_t ax, const char* path, uint16_t cx, DosRegisters* out = nullptr) {
  if (!fitsDos(path)) return false;
  DosRegisters registers;
  registers.ax = ax;
  registers.cx = cx;
  registers.dx = offsetOf(path);
  dosCall(&registers);
  if (out != nullptr) *out = registers;
  return !carry(registers);
}

// Move File Pointer (42h); the new position, or -1.
int64_t movePointer(int handle, uint8_t method, uint32_t offset) {
  DosRegisters registers;
  registers.ax = static_cast<uint16_t>(0x4200 | method);
  registers.bx = static_cast<uint16_t>(handle);
  registers.cx = static_cast<uint16_t>(offset >> 16);
  registers.dx = static_cast<uint16_t>(offset);
  dosCall(&registers);
  if (carry(registers)) return -1;
  return static_cast<int64_t>((static_cast<uint32_t>(registers.dx) << 16) | registers.ax);
}

uint8_t farByte(uint16_t segment, uint16_t offset) {
  uint8_t byte = 0;
  farCopy(segment, offset, &byte, 1);
  return byte;
}

uint16_t farWord(uint16_t segment, uint16_t offset) {
  uint16_t word = 0;
  farCopy(segment, offset, &word, 2);
  return word;
}

uint16_t environmentSegment() { return farWord(dosPspSegment, 0x2C); }

// The environment block holds at most 32 KB of "NAME=value" strings; the
// scan never runs past that, whatever the block holds.
constexpr uint16_t kEnvironmentLimit = 0x8000;

// The offset just behind the environment strings' closing empty string.
uint16_t environmentEnd(uint16_t segment) {
  uint16_t at = 0;
  while (at < kEnvironmentLimit && farByte(segment, at) != 0) {
    while (at < kEnvironmentLimit && farByte(segment, at) != 0) ++at;
    ++at;
  }
  return static_cast<uint16_t>(at + 1);
}

// Copies a zero-terminated string from another segment, cut to `capacity`.
void copyFarString(uint16_t segment, uint16_t at, char* out, size_t capacity) {
  size_t length = 0;
  while (length + 1 < capacity && at < kEnvironmentLimit) {
    const char c = static_cast<char>(farByte(segment, at++));
    if (c == '\0') break;
    out[length++] = c;
  }
  out[length] = '\0';
}

// Reads (3Fh) or writes (40h) at most 64 KB - 1 through a handle. A count
// of 0 is answered here: a write of 0 bytes would cut the file at the
// current position.
int32_t transferBytes(uint16_t service, int handle, const void* buffer, uint32_t count) {
  if (count == 0) return 0;
  DosRegisters registers;
  registers.ax = service;
  registers.bx = static_cast<uint16_t>(handle);
  registers.cx = count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
  registers.dx = offsetOf(buffer);
  dosCall(&registers);
  return carry(registers) ? -1 : registers.ax;
}

}  // namespace

DosPlatform::DosPlatform() {
  DosRegisters registers;
  registers.ax = 0x4400;  // IOCTL: get device information
  registers.bx = kStdout;
  dosCall(&registers);
  stdoutIsDevice_ = !carry(registers) && (registers.dx & 0x80) != 0;
}

int DosPlatform::openReadOnly(const char* path) {
  DosRegisters registers;
  if (!pathCall(0x3D00, path, 0, &registers)) return -1;  // read-only, compatibility
  return registers.ax;
}

int DosPlatform::createExclusive(const char* path) {
  DosRegisters registers;
  // Create New File (5Bh) fails when the name exists: no gap between a test
  // and the creation.
  if (!pathCall(0x5B00, path, 0, &registers)) return -1;
  return registers.ax;
}

int32_t DosPlatform::readBytes(int handle, void* buffer, uint32_t count) {
  return transferBytes(0x3F00, handle, buffer, count);
}

int32_t DosPlatform::writeBytes(int handle, const void* buffer, uint32_t count) {
  return transferBytes(0x4000, handle, buffer, count);
}

bool DosPlatform::seekTo(int handle, int64_t position) {
  if (position < 0 || position > 0xFFFFFFFFLL) return false;
  return movePointer(handle, 0, static_cast<uint32_t>(position)) >= 0;
}

int64_t DosPlatform::fileSize(int handle) {
  const int64_t position = movePointer(handle, 1, 0);
  if (position < 0) return -1;
  const int64_t size = movePointer(handle, 2, 0);
  movePointer(handle, 0, static_cast<uint32_t>(position));
  return size;
}

int64_t DosPlatform::filePosition(int handle) { return movePointer(handle, 1, 0); }

bool DosPlatform::closeHandle(int handle) {
  DosRegisters registers;
  registers.ax = 0x3E00;
  registers.bx = static_cast<uint16_t>(handle);
  dosCall(&registers);
  return !carry(registers);
}

bool DosPlatform::setFileTime(int handle, uint32_t dosDateTime) {
  DosRegisters registers;
  registers.ax = 0x5701;
  registers.bx = static_cast<uint16_t>(handle);
  registers.cx = static_cast<uint16_t>(dosDateTime);
  registers.dx = static_cast<uint16_t>(dosDateTime >> 16);
  dosCall(&registers);
  return !carry(registers);
}

bool DosPlatform::syncHandle(int handle) {
  // Commit File (68h, DOS 3.3). An older DOS that lacks it (error 1) writes
  // a file's buffers out when it is closed, which the passes do next.
  DosRegisters registers;
  registers.ax = 0x6800;
  registers.bx = static_cast<uint16_t>(handle);
  dosCall(&registers);
  return !carry(registers) || registers.ax == 1;
}

// DOS writes a directory's entries as the file operations change them; it
// has nothing to sync them with.
bool DosPlatform::syncDirectory(const char*) { return true; }

bool DosPlatform::deleteFile(const char* path) { return pathCall(0x4100, path, 0); }

bool DosPlatform::renameFile(const char* from, const char* to) {
  if (!fitsDos(from) || !fitsDos(to)) return false;
  DosRegisters registers;
  registers.ax = 0x5600;
  registers.dx = offsetOf(from);
  registers.di = offsetOf(to);  // ES:DI, and ES is DS
  dosCall(&registers);
  return !carry(registers);
}

bool DosPlatform::getAttributes(const char* path, uint8_t* attributes) {
  DosRegisters registers;
  if (!pathCall(0x4300, path, 0, &registers)) return false;
  *attributes = static_cast<uint8_t>(registers.cx);
  return true;
}

bool DosPlatform::setAttributes(const char* path, uint8_t attributes) {
  return pathCall(0x4301, path, attributes);
}

// The DOS applier is an MZ program.
uint32_t DosPlatform::programImageLength(const uint8_t* head, uint32_t count) {
  return mzImageLength(head, count);
}

// Any entry at all has attributes; DOS has no links to look through.
bool DosPlatform::nameTaken(const char* path) {
  uint8_t attributes = 0;
  return getAttributes(path, &attributes);
}

bool DosPlatform::isRealDirectory(const char* path) {
  uint8_t attributes = 0;
  return getAttributes(path, &attributes) && (attributes & kAttributeDirectory) != 0;
}

// Without links, two names of a patch's own making are two files.
bool DosPlatform::sameFile(const char*, const char*) { return false; }

// DOS files have no modes, owners or execute bits to carry over.
AttributeCopy DosPlatform::copyFileMode(const char*, const char*, bool) { return AttributeCopy::Copied; }
bool DosPlatform::addExecuteBits(const char*, uint8_t) { return true; }

// DOS runs one program at a time: there is no other run to wait for.
int DosPlatform::lockDirectory(const char*, bool) { return -1; }
void DosPlatform::unlockDirectory(int) {}

DirectoryMade DosPlatform::makeDirectory(const char* path) {
  return pathCall(0x3900, path, 0) ? DirectoryMade::Made : DirectoryMade::Refused;
}

bool DosPlatform::removeDirectory(const char* path) { return pathCall(0x3A00, path, 0); }

const char* DosPlatform::environment(const char* name) {
  environmentValue_[0] = '\0';
  const uint16_t segment = environmentSegment();
  if (segment == 0) return environmentValue_;
  const size_t nameLength = std::strlen(name);
  uint16_t at = 0;
  while (at < kEnvironmentLimit && farByte(segment, at) != 0) {
    size_t matched = 0;
    while (matched < nameLength && farByte(segment, static_cast<uint16_t>(at + matched)) ==
                                       static_cast<uint8_t>(name[matched])) {
      ++matched;
    }
    if (matched == nameLength && farByte(segment, static_cast<uint16_t>(at + matched)) == '=') {
      copyFarString(segment, static_cast<uint16_t>(at + matched + 1), environmentValue_,
                    sizeof environmentValue_);
      return environmentValue_;
    }
    while (at < kEnvironmentLimit && farByte(segment, at) != 0) ++at;
    ++at;
  }
  return environmentValue_;
}

// With neither TMP nor TEMP set, DOS's answer is the root of the current
// drive ("\ql0"), which is a place a DOS user may write.
const char* DosPlatform::hostTempDirectory() { return ""; }

void DosPlatform::writeHandle1(const char* bytes, size_t count) {
  // A failed write to standard output is ignored.
  while (count > 0) {
    DosRegisters registers;
    registers.ax = 0x4000;
    registers.bx = kStdout;
    registers.cx = static_cast<uint16_t>(count > 0x4000 ? 0x4000 : count);
    registers.dx = offsetOf(bytes);
    dosCall(&registers);
    if (carry(registers) || registers.ax == 0) return;
    bytes += registers.ax;
    count -= registers.ax;
  }
}

void DosPlatform::flushShared() {
  writeHandle1(sharedBuffer_, sharedUsed_);
  sharedUsed_ = 0;
}

void DosPlatform::sendShared(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (sharedUsed_ == kSharedBufferSize) flushShared();
    sharedBuffer_[sharedUsed_++] = bytes[i];
  }
}

void DosPlatform::writeOutput(OutputRoute route, const char* bytes, size_t count,
                              TextCharset charset) {
  char mapped[64];
  while (count > 0) {
    const size_t piece = count > sizeof mapped ? sizeof mapped : count;
    const char* out = bytes;
    if (charset == TextCharset::Latin1) {
      for (size_t i = 0; i < piece; ++i) {
        mapped[i] = static_cast<char>(kLatin1ToCodePage437.bytes[static_cast<uint8_t>(bytes[i])]);
      }
      out = mapped;
    }
    if (route == OutputRoute::Shared) {
      sendShared(out, piece);
    } else {
      writeHandle1(out, piece);
    }
    bytes += piece;
    count -= piece;
  }
  if (route == OutputRoute::Shared && stdoutIsDevice_) flushShared();
}

void DosPlatform::writeLineBreak(OutputRoute route) {
  writeOutput(route, "\r\n", 2, TextCharset::Host);
}

bool DosPlatform::keyWaiting() { return (biosKeyboard(0x0100) & (kZeroFlag << 16)) == 0; }

uint8_t DosPlatform::readKey() {
  const uint8_t code = static_cast<uint8_t>(biosKeyboard(0x1000));
  // The BIOS read passes DOS by, so a Ctrl-C typed at a question arrives
  // here as a key; it asks the run to end, as at any other moment.
  if (code == kCtrlC) dosBreakPending = 1;
  return code;
}

void DosPlatform::pauseTick() {
  uint8_t last = farByte(kBiosDataSegment, kTickCountOffset);
  for (int changes = 0; changes < 2;) {
    const uint8_t now = farByte(kBiosDataSegment, kTickCountOffset);
    if (now != last) {
      last = now;
      ++changes;
    }
  }
}

int DosPlatform::pendingInterrupt() { return dosBreakPending ? kBreakSignal : 0; }

void DosPlatform::exitProcess(int status, bool lineOpen) {
  flushShared();
  // On the console the prompt must not stick to the last message; output
  // redirected to a file stays exactly as written.
  if (lineOpen && stdoutIsDevice_) writeHandle1("\r\n", 2);
  if (handlersInstalled_) {
    for (int i = 0; i < 3; ++i) setVector(kVectors[i], savedVectors_[i]);
  }
  DosRegisters registers;
  registers.ax = static_cast<uint16_t>(0x4C00 | (status & 0xFF));
  dosCall(&registers);
  __builtin_unreachable();
}

void DosPlatform::installHandlers() {
  const uint32_t segment = codeSegment() << 16;
  const uint32_t handlers[3] = {
      segment | offsetOf(reinterpret_cast<const void*>(&dosBreakHandler)),
      segment | offsetOf(reinterpret_cast<const void*>(&dosBreakHandler)),
      segment | offsetOf(reinterpret_cast<const void*>(&dosCriticalErrorHandler))};
  for (int i = 0; i < 3; ++i) {
    savedVectors_[i] = getVector(kVectors[i]);
    setVector(kVectors[i], handlers[i]);
  }
  handlersInstalled_ = true;
}

void DosPlatform::ownPath(char* out, size_t capacity) {
  out[0] = '\0';
  DosRegisters registers;
  registers.ax = 0x3000;  // DOS version; the path is there from DOS 3 on
  dosCall(&registers);
  const uint16_t segment = environmentSegment();
  if ((registers.ax & 0xFF) < 3 || segment == 0) return;
  const uint16_t end = environmentEnd(segment);
  if (farWord(segment, end) == 0) return;  // no strings follow
  copyFarString(segment, static_cast<uint16_t>(end + 2), out, capacity);
}

int DosPlatform::splitCommandTail(const char** arguments) {
  uint8_t tail[128];
  farCopy(dosPspSegment, 0x80, tail, sizeof tail);
  size_t length = tail[0] > 127 ? 127 : tail[0];
  std::memcpy(commandTail_, tail + 1, length);
  commandTail_[length] = '\0';
  int count = 0;
  char* at = commandTail_;
  for (;;) {
    while (*at == ' ' || *at == '\t') *at++ = '\0';
    if (*at == '\0' || *at == '\r' || count == kMaxArguments) break;
    arguments[count++] = at;
    while (*at != '\0' && *at != ' ' && *at != '\t' && *at != '\r') ++at;
    if (*at == '\r') *at = '\0';
  }
  return count;
}

}  // namespace ql
