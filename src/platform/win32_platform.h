// The host layer on Windows: DOS and BIOS services built from Win32 calls.
//
// The program's strings are 8-bit; on Windows they are UTF-8, the same bytes
// the POSIX build hands to a Linux file system, so one patch names the same
// files on both hosts. They reach Win32 only through the wide-character
// calls: a name that is not valid UTF-8 is not representable and fails like
// a missing file. Paths are made absolute and, when they would pass
// MAX_PATH, get the "\\?\" prefix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/lzma_decoder.h"
#include "platform/platform.h"

namespace ql {

class Win32Platform : public Platform {
 public:
  // The keyboard and the console are the process's standard handles.
  Win32Platform();
  // The same with given handles (the tests use files and pipes). `input` and
  // `output` are HANDLE values; `holdWindowAtExit` is the double-click rule.
  Win32Platform(void* input, void* output, bool holdWindowAtExit);
  ~Win32Platform() override;

  // NTFS and FAT32 take long names.
  HostKind hostKind() const override { return HostKind::LongNames; }

  int openReadOnly(const char* path) override;
  int createExclusive(const char* path) override;
  int32_t readBytes(int handle, void* buffer, uint32_t count) override;
  int32_t writeBytes(int handle, const void* buffer, uint32_t count) override;
  bool seekTo(int handle, int64_t position) override;
  int64_t fileSize(int handle) override;
  int64_t filePosition(int handle) override;
  bool closeHandle(int handle) override;
  bool setFileTime(int handle, uint32_t dosDateTime) override;
  bool syncHandle(int handle) override;
  bool syncDirectory(const char* path) override;
  bool deleteFile(const char* path) override;
  bool renameFile(const char* from, const char* to) override;
  // CreateHardLinkW: false on a volume without hard links (FAT, exFAT), and
  // for a file that could not be replaced in place afterwards, so that the
  // run takes the two renames there.
  bool linkFile(const char* existing, const char* newName) override;
  // MoveFileExW with MOVEFILE_REPLACE_EXISTING, which swaps the name over
  // to the new file in one step.
  bool replaceFile(const char* from, const char* to) override;
  bool getAttributes(const char* path, uint8_t* attributes) override;
  bool setAttributes(const char* path, uint8_t attributes) override;
  DirectoryMade makeDirectory(const char* path) override;
  bool removeDirectory(const char* path) override;
  bool holdsName(const char* name) override;
  bool nameTaken(const char* path) override;
  bool isRealDirectory(const char* path) override;
  bool sameFile(const char* first, const char* second) override;
  // Windows has no mode bits to take over: a staged file keeps the
  // permissions it inherited from its folder, as every file Windows creates
  // there does, and nothing is executable by a bit.
  AttributeCopy copyFileMode(const char*, const char*, bool) override { return AttributeCopy::Copied; }
  bool addExecuteBits(const char*, uint8_t) override { return true; }
  // A named mutex per directory (its volume and file index), which ends with
  // the process like the POSIX build's flock; nothing is written into the
  // directory.
  int lockDirectory(const char* path, bool wait) override;
  void unlockDirectory(int lock) override;
  // A PE image ends with its last section's raw data; a certificate table
  // that a signer appended behind the payload is no part of it.
  uint32_t programImageLength(const uint8_t* head, uint32_t count) override;
  // A signed patch ends with its certificate table: the payload ends where
  // the table begins.
  uint32_t payloadEnd(const uint8_t* head, uint32_t count, uint32_t fileSize) override;

  const char* environment(const char* name) override;
  const char* hostTempDirectory() override;

  void writeOutput(OutputRoute route, const char* bytes, size_t count,
                   TextCharset charset) override;
  void writeLineBreak(OutputRoute route) override;
  // Both routes are written through: nothing is held back.
  void flushOutput() override {}

  bool keyWaiting() override;
  uint8_t readKey() override;
  bool inputEnded() override;
  void pauseTick() override;

  int pendingInterrupt() override;
  [[noreturn]] void exitProcess(int status, bool lineOpen) override;

  // Makes Ctrl-C, Ctrl-Break and closing the console window only note
  // themselves for pendingInterrupt: Ctrl-C and Ctrl-Break as SIGINT (2),
  // closing, logging off and shutting down as SIGHUP (1).
  static void watchInterrupts();
  // What the console control handler does with one event; true when the
  // event is taken over (the process is not ended by the system at once).
  static bool noteControlEvent(unsigned long controlType);
  // Forgets a noted interrupt (for the tests).
  static void clearInterrupt();

  // The program's own path in the program's encoding, "" when it cannot be
  // told or does not fit `capacity`.
  static void ownPathFromModule(char* out, size_t capacity);
  // An argument of the wide command line in the program's encoding with
  // every "/" turned into "\". False (and "") when it does not fit
  // `capacity` (three bytes for each wide character and one always do).
  static bool argumentFromWide(const wchar_t* argument, char* out, size_t capacity);
  // True when this process is the only one attached to its console:
  // Explorer started it for a double-click, and the window closes when it
  // ends. Wine's console on a Unix terminal is no such window.
  static bool aloneInConsole();

  // One record for the run, reserved on first use (win32_console.cpp).
  ViewRecordArea* viewRecordArea() override;
  // LzmaDec (lzma_decoder.cpp) for payloads packed with LZMA.
  PayloadDecoder* payloadDecoder(uint8_t codec) override {
    return codec == kPayloadCodecLzma ? &lzma_ : nullptr;
  }

 private:
  int freeSlot() const;
  void* fileOf(int handle) const;
  void writeAll(const char* bytes, size_t count);
  void writeConsole(const char* bytes, size_t count);
  void emit(const char* bytes, size_t count);
  bool fetchPendingKey();
  bool consoleKeyWaiting();
  void waitForInput();
  void holdWindow();

  static constexpr int kMaxHandles = 16;
  void* handles_[kMaxHandles] = {};
  static constexpr int kMaxLocks = 8;
  void* locks_[kMaxLocks] = {};

  void* input_ = nullptr;
  void* output_ = nullptr;
  bool outputIsConsole_ = false;
  bool inputIsConsole_ = false;
  bool inputIsPipe_ = false;
  bool holdWindowAtExit_ = false;

  // The UTF-8 bytes that one console write turns into UTF-16 at most.
  static constexpr size_t kConsoleChunk = 512;
  // The start of a UTF-8 sequence that the previous console write ended in.
  char consoleCarry_[4] = {};
  size_t consoleCarryLength_ = 0;

  bool inputEnded_ = false;
  int pendingKey_ = -1;

  static constexpr size_t kValueCapacity = 1024;
  // Two values, so that the result of one environment call survives the next.
  char values_[2][kValueCapacity] = {};
  int nextValue_ = 0;
  // GetTempPathW gives at most MAX_PATH + 1 wide characters, three bytes
  // of UTF-8 each. The object is a static one, which MinGW stores whole in
  // the file: it holds no buffer of the longest path.
  static constexpr size_t kTempDirectoryCapacity = 3 * 261 + 1;
  char tempDirectory_[kTempDirectoryCapacity] = {};

  LzmaPayloadDecoder lzma_;
};

// The wide form of a DOS path as Win32 takes it: UTF-8 decoded, "/" turned
// into "\", made absolute, with the "\\?\" prefix when it is long. False
// when the path is longer than the layer accepts, not valid UTF-8, does
// not fit `capacity` wide characters, or leads through a reparse point (a
// junction or a link) from a run's temporary folder PATCHn.TMP down.
bool widePathFromDos(const char* dosPath, wchar_t* out, size_t capacity);

// The UTF-16 of the program's bytes, in place of invalid UTF-8 the
// replacement character. Returns the number of wide characters written, or
// 0 when they would not fit. The length of a complete-sequence prefix of
// `bytes` is in `*used`: a sequence cut at the end is left for the next
// call.
size_t wideTextFromBytes(const char* bytes, size_t count, wchar_t* out, size_t capacity,
                         size_t* used);

}  // namespace ql
