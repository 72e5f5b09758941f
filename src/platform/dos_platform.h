// The host layer on MS-DOS: the file services of int 21h, the BIOS keyboard
// (int 16h) and timer tick, the PSP's command tail and environment.
//
// Built only into the DOS applier (QL_DOS, clang -m16); the start-up code in
// dos_start.S sets up the segments and calls dosMain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace ql {

class DosPlatform : public Platform {
 public:
  DosPlatform();

  // DOS takes only 8.3 names.
  HostKind hostKind() const override { return HostKind::Dos; }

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
  bool getAttributes(const char* path, uint8_t* attributes) override;
  bool setAttributes(const char* path, uint8_t attributes) override;
  DirectoryMade makeDirectory(const char* path) override;
  bool removeDirectory(const char* path) override;
  uint32_t programImageLength(const uint8_t* head, uint32_t count) override;
  bool nameTaken(const char* path) override;
  bool isRealDirectory(const char* path) override;
  bool sameFile(const char* first, const char* second) override;
  AttributeCopy copyFileMode(const char* model, const char* path, bool privileges) override;
  bool addExecuteBits(const char* path, uint8_t bits) override;
  int lockDirectory(const char* path, bool wait) override;
  void unlockDirectory(int lock) override;

  const char* environment(const char* name) override;
  const char* hostTempDirectory() override;

  void writeOutput(OutputRoute route, const char* bytes, size_t count,
                   TextCharset charset) override;
  void writeLineBreak(OutputRoute route) override;
  void flushOutput() override { flushShared(); }

  bool keyWaiting() override;
  uint8_t readKey() override;
  // The BIOS keyboard never ends.
  bool inputEnded() override { return false; }
  void pauseTick() override;

  int pendingInterrupt() override;
  [[noreturn]] void exitProcess(int status, bool lineOpen) override;

  // Hooks Ctrl-C, Ctrl-Break and the critical-error handler; exitProcess
  // puts the old vectors back.
  void installHandlers();

  // The program's own path, from behind the environment strings (DOS 3 and
  // later); empty when DOS does not tell it.
  void ownPath(char* out, size_t capacity);

  // The command tail of the PSP split at blanks; the pointers point into
  // this object.
  static constexpr int kMaxArguments = 64;
  int splitCommandTail(const char** arguments);

 private:
  void sendShared(const char* bytes, size_t count);
  void flushShared();
  void writeHandle1(const char* bytes, size_t count);

  static constexpr size_t kSharedBufferSize = 128;
  char sharedBuffer_[kSharedBufferSize];
  size_t sharedUsed_ = 0;
  bool stdoutIsDevice_ = false;
  bool handlersInstalled_ = false;
  uint32_t savedVectors_[3] = {};
  char commandTail_[128] = {};
  char environmentValue_[kMaxPathLength + 1] = {};
};

}  // namespace ql
