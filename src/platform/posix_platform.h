// The host layer on POSIX (Linux first): DOS and BIOS services built from
// system calls. One file per concern: the file services (posix_files.cpp)
// over the held trees (posix_tree.cpp), ownership and identities
// (posix_ownership.cpp), metadata (posix_metadata.cpp), removal of folders
// (posix_folder_tree.cpp), the terminal, the keyboard, the signals and the
// program image.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "platform/lzma_decoder.h"
#include "platform/platform.h"
#include "platform/posix_tree.h"

namespace ql {

class PosixPlatform : public Platform {
 public:
  PosixPlatform();
  ~PosixPlatform() override;

  // POSIX file systems take long names; paths show with "/".
  HostKind hostKind() const override { return HostKind::PosixNames; }

  int openReadOnly(const char* path) override;
  int createExclusive(const char* path) override;
  int32_t readBytes(int handle, void* buffer, uint32_t count) override;
  int32_t writeBytes(int handle, const void* buffer, uint32_t count) override;
  bool seekTo(int handle, int64_t position) override;
  void prefetchBytes(int handle, int64_t position) override;
  int64_t fileSize(int handle) override;
  int64_t filePosition(int handle) override;
  bool closeHandle(int handle) override;
  bool setFileTime(int handle, uint32_t dosDateTime) override;
  bool syncHandle(int handle) override;
  bool syncDirectory(const char* path) override;
  // Syncs run on background threads (posix_sync_workers.h); this waits.
  bool finishSyncs() override;
  bool deleteFile(const char* path) override;
  bool renameFile(const char* from, const char* to) override;
  bool linkFile(const char* existing, const char* newName) override;
  bool replaceFile(const char* from, const char* to) override;
  int createTemporary(const char* path) override;
  bool dropsTemporaryNames() const override { return true; }
  bool getAttributes(const char* path, uint8_t* attributes) override;
  bool setAttributes(const char* path, uint8_t attributes) override;
  DirectoryMade makeDirectory(const char* path) override;
  void keepFolderPrivate(const char* path) override;
  // openat and unlinkat from the folder down (posix_folder_tree.cpp).
  bool removeFolderTree(const char* path) override;
  bool removeDirectory(const char* path) override;
  uint32_t programImageLength(const uint8_t* head, uint32_t count) override;
  // libdeflate through mappings of both files (posix_inflate.cpp).
  WholeInflate inflateWhole(int source, int64_t start, uint32_t length, int output,
                            uint32_t outputLength, const InflatePlan& plan, uint32_t* crc) override;
  // How many streams so far came out of inflateWhole in parts side by side
  // (for the tests, which cannot tell it from the bytes).
  static uint32_t streamsInflatedInParts();
  // One record for the run, in the program's zeroed data (bss): its pages
  // cost nothing until a view touches them.
  ViewRecordArea* viewRecordArea() override;
  // Joinable threads with every signal blocked, where more than one
  // processor is online (posix_helpers.cpp); reads at a place by pread.
  bool startHelper(void (*work)(void* context), void* context) override;
  void joinHelpers() override;
  void pauseHelper() override;
  ScanAheadArea* scanAheadArea() override;
  bool readAt(int handle, int64_t position, void* buffer, uint32_t count) override;
  // LzmaDec (lzma_decoder.cpp) for payloads packed with LZMA.
  PayloadDecoder* payloadDecoder(uint8_t codec) override {
    return codec == kPayloadCodecLzma ? &lzma_ : nullptr;
  }
  // Views through the file cache (posix_file_cache.h).
  int openSlice(int handle, int64_t start, uint32_t length) override;
  bool nameTaken(const char* path) override;
  bool isRealDirectory(const char* path) override;
  bool sameFile(const char* first, const char* second) override;
  AttributeCopy copyFileMode(const char* model, const char* path, bool privileges) override;
  int openOwnName(const char* path) override;
  bool foreignName(const char* path) override;
  // Device, inode and change time of each target (posix_ownership.cpp).
  void noteTarget(uint32_t recordIndex, const char* path) override;
  bool targetUnchanged(uint32_t recordIndex, const char* path) override;
  bool writableByOthers(const char* path, char* directory, size_t capacity) override;
  // Through the xattr calls (posix_metadata.cpp).
  AttributeCopy copyExtendedAttributes(const char* model, const char* path, bool privileges) override;
  bool addExecuteBits(const char* path, uint8_t bits) override;
  int lockDirectory(const char* path, bool wait) override;
  void unlockDirectory(int lock) override;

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

  // Makes SIGINT, SIGTERM and SIGHUP only note themselves for
  // pendingInterrupt (unless they were ignored when the program started).
  static void watchInterrupts();

  // The program's own path as the applier sees it: argv[0] with "\"
  // separators when it opens this very executable, else the host's path of
  // the running executable. Empty when neither can be told.
  static void ownPathFromArgument(const char* argument0, char* out, size_t capacity);
  // Turns every "/" of an argument into "\", in place.
  static void toDosSeparators(char* argument);

 private:
  struct TargetTable;

  bool inTempDirectory(const char* hostPath);
  int createIn(const HostName& name);
  static bool changeMode(int pathHandle, mode_t mode);
  int openModel(const char* path, bool& linked);
  int openStaged(const char* path);
  TargetTable* targetTable();
  void releaseTargets();
  void writeAll(const char* bytes, size_t count);
  void prepareKeyboard();
  bool fetchPendingKey();

  bool utf8Console_ = false;

  bool keyboardPrepared_ = false;
  bool stdinIsTerminal_ = false;
  bool inputEnded_ = false;
  int pendingKey_ = -1;

  char tempDirectory_[kMaxPathLength + 1] = {};

  TreeAnchors trees_;
  TargetTable* targets_ = nullptr;
  // The last directory writableByOthers found safe all the way.
  char lastTrusted_[kMaxPathLength + 1] = {};

  LzmaPayloadDecoder lzma_;
};

// Maps a DOS path onto the host: drops a drive prefix and turns "\" into "/".
// Returns false when the result would not fit `capacity` or the path is
// longer than the layer accepts.
bool hostPathFromDos(const char* dosPath, char* out, size_t capacity);

}  // namespace ql
