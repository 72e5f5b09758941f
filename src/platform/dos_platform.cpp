#include "platform/dos_platform.h"

#include <cstring>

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

// The DOS code page 437 code of each Latin-1 character: the intro texts are
// handed over in Latin-1, and a DOS console shows code page 437.
const uint8_t kLatin1ToCodePage437[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0xB6, 0xBA, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xB5, 0xC6, 0xF4, 0xF7, 0xF2, 0xFB, 0xF9, 0xDF, 0xD6, 0xDC, 0xF3, 0xB7, 0xD1, 0x9E, 0x9F,
    0xFF, 0xAD, 0x9B, 0x9C, 0xB1, 0x9D, 0xBC, 0x15, 0xBF, 0xA9, 0xA6, 0xAE, 0xAA, 0xED, 0xBD, 0xBB,
    0xF8, 0xF1, 0xFD, 0xB3, 0xB4, 0xE6, 0x14, 0xFA, 0xB8, 0xB9, 0xA7, 0xAF, 0xAC, 0xAB, 0xBE, 0xA8,
    0xC0, 0xC1, 0xC2, 0xC3, 0x8E, 0x8F, 0x92, 0x80, 0xC8, 0x90, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xA5, 0xD2, 0xD3, 0xD4, 0xD5, 0x99, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0x9A, 0xDD, 0xDE, 0xE1,
    0x85, 0xA0, 0x83, 0xE3, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,
    0xF0, 0xA4, 0x95, 0xA2, 0x93, 0xF5, 0x94, 0xF6, 0xB0, 0x97, 0xA3, 0x96, 0x81, 0xB2, 0xFE, 0x98,};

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
bool DosPlatform::copyFileMode(const char*, const char*) { return true; }
bool DosPlatform::addExecuteBits(const char*, uint8_t) { return true; }

// DOS runs one program at a time: there is no other run to wait for.
int DosPlatform::lockDirectory(const char*, bool) { return -1; }
void DosPlatform::unlockDirectory(int) {}

bool DosPlatform::makeDirectory(const char* path) { return pathCall(0x3900, path, 0); }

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
        mapped[i] = static_cast<char>(kLatin1ToCodePage437[static_cast<uint8_t>(bytes[i])]);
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
