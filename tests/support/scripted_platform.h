// The scripted test double of the host layer.
//
// Files are the host's own (tests work in scratch directories), but the
// console, the keyboard, the clock, the environment and the process exit are
// scripted: keys are given in advance, each pause advances a fake clock at
// once, output is captured piece by piece with its route, and exitProcess
// throws instead of ending the test binary.
//
// It plays a DOS host unless told otherwise, so that the 8.3 rule is in
// force; setHostKind makes it a host with long names.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix_platform.h"

namespace ql {

// Thrown by ScriptedPlatform::exitProcess; carries the exit status and
// whether the console writer's last line was left open.
struct ProcessExit {
  int status;
  bool lineOpen = false;
};

// Thrown when the run is stopped dead at a crash point: nothing after it
// runs, not even the cleanup.
struct ProcessCrash {};

namespace testsupport {

// A path with "/" for every "\\", so that one spelling finds a DOS path
// and paths that mix both separators.
inline std::string slashed(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace testsupport

// The file operations the double counts and can make fail.
enum class FileOperation : uint8_t {
  Open, Create, Read, Write, Seek, SetTime, Sync, Delete, Rename,
  SetAttributes, MakeDirectory, RemoveDirectory, SyncDirectory, Link, Replace, FinishSyncs
};

// What a crash leaves of the data written so far: all of it, as when the
// process is killed, or only what a file held at its last sync (nothing for
// a file never synced), as when the power goes. A sync counts only once
// finishSyncs has waited for it, as a host that syncs in the background
// promises no more.
enum class CrashMode : uint8_t { KeepWrites, LoseUnsynced };

// One counted file operation: what it was and the path it named (for
// operations on an open file, the path it was opened with).
struct FileOperationRecord {
  FileOperation operation;
  std::string path;
  int64_t position = -1;  // where a seek went; -1 for the other operations
};

class ScriptedPlatform : public PosixPlatform {
 public:
  struct Piece {
    OutputRoute route;
    std::string text;
  };

  void setHostKind(HostKind kind) { hostKind_ = kind; }
  HostKind hostKind() const override { return hostKind_; }

  // A key that becomes available once `afterPauses` pauses have passed.
  void pressKey(uint8_t code, int afterPauses = 0) { keys_.push_back({code, afterPauses}); }
  // Standard input ends once the keys pressed so far are taken. Without it
  // the keyboard stays open and simply has no key.
  void endInputAfterKeys() { inputEnds_ = true; }
  void setEnvironment(const std::string& name, const std::string& value) {
    environment_[name] = value;
  }

  // Everything written, in write order, line breaks as "\n".
  std::string output() const;
  // Only what went down one route.
  std::string output(OutputRoute route) const;
  const std::vector<Piece>& pieces() const { return pieces_; }
  int pauses() const { return pauses_; }
  // Keyboard looks (keyWaiting, readKey) made while Shared text written
  // since the last flushOutput was still unflushed.
  int keyboardReadsBehindOutput() const { return keyboardReadsBehindOutput_; }
  int keysLeft() const { return static_cast<int>(keys_.size()); }

  // Makes the `number`-th counted file operation of the run (from 1) fail;
  // a failing write with `shortWrite` moves half of its bytes first, as on
  // a full disk. 0 injects nothing.
  void failOperation(int number, bool shortWrite = false) {
    failAt_ = number;
    shortWrite_ = shortWrite;
  }
  // Makes a second, later operation fail too (a plain failure, never short),
  // as when the rollback after a failure meets trouble of its own. 0 injects
  // nothing.
  void failSecondOperation(int number) { secondFailAt_ = number; }
  // From the `number`-th counted operation on, every one fails, as when the
  // disk is pulled out in the middle of a run. 0 injects nothing.
  void failFromOperation(int number) { failFrom_ = number; }
  // Lets `signalNumber` arrive once `afterOperations` counted file
  // operations have run (0: before the run starts).
  void interruptAfter(int afterOperations, int signalNumber) {
    interruptAfter_ = afterOperations;
    interruptSignal_ = signalNumber;
  }
  // Stops the run dead at the `number`-th counted file operation (from 1),
  // before it happens: every open file is closed as the host would on the
  // process's death, `mode` decides what of the data stays, and
  // ProcessCrash is thrown. Every operation after that throws again.
  void crashAt(int number, CrashMode mode) {
    crashAt_ = number;
    crashMode_ = mode;
  }
  bool crashed() const { return crashed_; }
  // Makes the host one whose file system has no hard links and cannot
  // rename over a file, as on DOS: linkFile and replaceFile refuse.
  void withoutHardLinks() { hardLinks_ = false; }
  // makeDirectory on a path that contains `part` fails as on a disk with
  // no inode left.
  void noRoomForDirectories(std::string part) { noRoomPart_ = std::move(part); }
  // Whether `part` is in `path`, either separator matching "/".
  static bool matches(const char* path, const std::string& part);
  // copyExtendedAttributes for a staged file whose path contains `part`
  // gives `answer`, as a host would that cannot set an attribute there.
  void answerAttributeCopy(std::string part, AttributeCopy answer) {
    attributePart_ = std::move(part);
    attributeAnswer_ = answer;
  }
  AttributeCopy copyExtendedAttributes(const char* model, const char* path, bool privileges) override {
    return matches(path, attributePart_) ? attributeAnswer_
                                         : PosixPlatform::copyExtendedAttributes(model, path, privileges);
  }
  // Right before the first file whose path contains `created` is created,
  // cuts the host file `victim` to `length` bytes, as another program
  // rewriting it at that moment would.
  void cutWhenCreated(std::string created, std::filesystem::path victim, uintmax_t length) {
    cutWhen_ = std::move(created);
    cutVictim_ = std::move(victim);
    cutLength_ = length;
  }
  int pendingInterrupt() override {
    const bool arrived =
        interruptSignal_ != 0 && static_cast<int>(operations_.size()) >= interruptAfter_;
    return arrived ? interruptSignal_ : 0;
  }
  // The one-call inflate of the payload. The double answers "unsupported"
  // unless told otherwise, so that the buffered inflate runs, whose every
  // read and write it counts and can fail; after allowWholeInflate it hands
  // the call on to the POSIX host. Calls, and the host's Inflated answers,
  // are counted.
  void allowWholeInflate() { wholeInflate_ = true; }
  int wholeInflateCalls() const { return wholeInflateCalls_; }
  int wholeInflatesDone() const { return wholeInflatesDone_; }
  WholeInflate inflateWhole(int source, int64_t start, uint32_t length, int output,
                            uint32_t outputLength, const InflatePlan& plan, uint32_t* crc) override {
    ++wholeInflateCalls_;
    if (!wholeInflate_) return WholeInflate::Unsupported;
    const WholeInflate outcome =
        PosixPlatform::inflateWhole(source, start, length, output, outputLength, plan, crc);
    if (outcome == WholeInflate::Inflated) ++wholeInflatesDone_;
    return outcome;
  }
  // Views of the container for the delta streams. The double answers "none"
  // unless told otherwise, so that the streams go through temporary files,
  // whose every operation it counts and can fail; after allowSlices it hands
  // the call on to the POSIX host and counts the views it got.
  void allowSlices() { slices_ = true; }
  int slicesOpened() const { return slicesOpened_; }
  int openSlice(int handle, int64_t start, uint32_t length) override {
    if (!slices_) return -1;
    const int view = PosixPlatform::openSlice(handle, start, length);
    if (view >= 0) ++slicesOpened_;
    return view;
  }
  // Every counted file operation so far, in call order.
  const std::vector<FileOperationRecord>& fileOperations() const { return operations_; }

  int openReadOnly(const char* path) override;
  int createExclusive(const char* path) override;
  int createTemporary(const char* path) override;
  int32_t readBytes(int handle, void* buffer, uint32_t count) override;
  int32_t writeBytes(int handle, const void* buffer, uint32_t count) override;
  bool seekTo(int handle, int64_t position) override;
  bool closeHandle(int handle) override;
  bool setFileTime(int handle, uint32_t dosDateTime) override;
  bool syncHandle(int handle) override;
  bool syncDirectory(const char* path) override;
  bool finishSyncs() override;
  bool deleteFile(const char* path) override;
  bool renameFile(const char* from, const char* to) override;
  bool linkFile(const char* existing, const char* newName) override;
  int lockDirectory(const char* path, bool wait) override;
  void unlockDirectory(int lock) override;
  bool replaceFile(const char* from, const char* to) override;
  bool setAttributes(const char* path, uint8_t attributes) override;
  DirectoryMade makeDirectory(const char* path) override;
  bool removeDirectory(const char* path) override;

  const char* environment(const char* name) override;
  const char* hostTempDirectory() override;
  void writeOutput(OutputRoute route, const char* bytes, size_t count,
                   TextCharset charset) override;
  void writeLineBreak(OutputRoute route) override;
  void flushOutput() override { sharedUnflushed_ = false; }
  bool keyWaiting() override;
  uint8_t readKey() override;
  bool inputEnded() override { return inputEnds_ && keys_.empty(); }
  void pauseTick() override;
  [[noreturn]] void exitProcess(int status, bool lineOpen) override;

  std::string tempDirectory = "/tmp";

 private:
  struct Key {
    uint8_t code;
    int afterPauses;
  };
  // Counts the operation and tells whether it is the one to fail; crashes
  // the run when it is the crash point.
  bool failsNow(FileOperation operation, const std::string& path);
  std::string pathOf(int handle) const;
  void capture(OutputRoute route, std::string text);
  void noteKeyboardRead();
  [[noreturn]] void crashNow();
  // A file's name moved: what was written to it unsynced goes along.
  void moveUnsynced(const std::string& from, const std::string& to);

  int failAt_ = 0;
  int secondFailAt_ = 0;
  int failFrom_ = 0;
  int crashAt_ = 0;
  CrashMode crashMode_ = CrashMode::KeepWrites;
  bool crashed_ = false;
  bool hardLinks_ = true;
  std::string noRoomPart_;
  std::string attributePart_;
  AttributeCopy attributeAnswer_ = AttributeCopy::Copied;
  std::string cutWhen_;
  std::filesystem::path cutVictim_;
  uintmax_t cutLength_ = 0;
  bool wholeInflate_ = false;
  int wholeInflateCalls_ = 0;
  int wholeInflatesDone_ = 0;
  // Files written since their last sync, by path, with the length they had
  // then (0 for a file created by this run and never synced).
  std::map<std::string, int64_t> unsynced_;
  // Files synced since the last finishSyncs, with the length they had when
  // the sync was asked for: durable only once it has been waited for.
  std::map<std::string, int64_t> syncing_;
  // Directory locks held, which a crash lets go as the host would.
  std::set<int> locks_;
  int interruptAfter_ = 0;
  int interruptSignal_ = 0;
  bool shortWrite_ = false;
  std::vector<FileOperationRecord> operations_;
  bool slices_ = false;
  int slicesOpened_ = 0;
  std::map<int, std::string> openPaths_;
  std::deque<Key> keys_;
  std::map<std::string, std::string> environment_;
  std::vector<Piece> pieces_;
  int pauses_ = 0;
  HostKind hostKind_ = HostKind::Dos;
  bool inputEnds_ = false;
  bool sharedUnflushed_ = false;
  int keyboardReadsBehindOutput_ = 0;
};

namespace testsupport {

// `run` on a scripted host as it comes, then on one that `allow` has given
// one capability more: the two results, for tests that a capability changes
// how a run works but not how it ends.
template <typename Run>
auto runWithoutAndWith(void (ScriptedPlatform::*allow)(), Run run) {
  ScriptedPlatform without;
  auto first = run(without);
  ScriptedPlatform with;
  (with.*allow)();
  return std::pair{std::move(first), run(with)};
}

}  // namespace testsupport

}  // namespace ql
