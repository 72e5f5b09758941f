#include "support/scripted_platform.h"

#include <unistd.h>

namespace ql {

bool ScriptedPlatform::matches(const char* path, const std::string& part) {
  return !part.empty() && testsupport::slashed(path).find(part) != std::string::npos;
}

std::string ScriptedPlatform::output() const {
  std::string all;
  for (const Piece& piece : pieces_) all += piece.text;
  return all;
}

std::string ScriptedPlatform::output(OutputRoute route) const {
  std::string all;
  for (const Piece& piece : pieces_) {
    if (piece.route == route) all += piece.text;
  }
  return all;
}

const char* ScriptedPlatform::environment(const char* name) {
  auto found = environment_.find(name);
  return found == environment_.end() ? "" : found->second.c_str();
}

const char* ScriptedPlatform::hostTempDirectory() { return tempDirectory.c_str(); }

// Shared text counts as held back until the next flushOutput, as a DOS
// host holds it while standard output is redirected.
void ScriptedPlatform::capture(OutputRoute route, std::string text) {
  if (route == OutputRoute::Shared) sharedUnflushed_ = true;
  pieces_.push_back({route, std::move(text)});
}

void ScriptedPlatform::noteKeyboardRead() {
  if (sharedUnflushed_) ++keyboardReadsBehindOutput_;
}

void ScriptedPlatform::writeOutput(OutputRoute route, const char* bytes, size_t count,
                                   TextCharset) {
  capture(route, std::string(bytes, count));
}

void ScriptedPlatform::writeLineBreak(OutputRoute route) { capture(route, "\n"); }

bool ScriptedPlatform::keyWaiting() {
  noteKeyboardRead();
  return !keys_.empty() && keys_.front().afterPauses <= pauses_;
}

uint8_t ScriptedPlatform::readKey() {
  noteKeyboardRead();
  if (keys_.empty()) return '\r';  // like the end of input
  // Waiting for a key lets the fake clock run until it comes.
  if (keys_.front().afterPauses > pauses_) pauses_ = keys_.front().afterPauses;
  const uint8_t code = keys_.front().code;
  keys_.pop_front();
  return code;
}

void ScriptedPlatform::pauseTick() { ++pauses_; }

void ScriptedPlatform::exitProcess(int status, bool lineOpen) {
  throw ProcessExit{status & 0xFF, lineOpen};
}

}  // namespace ql

namespace ql {

bool ScriptedPlatform::failsNow(FileOperation operation, const std::string& path) {
  if (crashed_) throw ProcessCrash{};
  if (static_cast<int>(operations_.size()) + 1 == crashAt_) crashNow();
  if (operation == FileOperation::Create && matches(path.c_str(), cutWhen_)) {
    std::filesystem::resize_file(cutVictim_, cutLength_);
    cutWhen_.clear();
  }
  operations_.push_back({operation, path});
  const int number = static_cast<int>(operations_.size());
  return number == failAt_ || number == secondFailAt_ || (failFrom_ != 0 && number >= failFrom_);
}

// The host closes what a dead process held open, which also hands over the
// bytes still waiting in the write-behind windows: a killed process's writes
// have all reached the host. A power loss then takes back what no sync made
// durable.
void ScriptedPlatform::crashNow() {
  crashed_ = true;
  for (const auto& [handle, path] : openPaths_) PosixPlatform::closeHandle(handle);
  openPaths_.clear();
  for (int lock : locks_) PosixPlatform::unlockDirectory(lock);
  locks_.clear();
  if (crashMode_ == CrashMode::LoseUnsynced) {
    for (const auto& [path, length] : unsynced_) {
      char host[kMaxPathLength + 1];
      if (hostPathFromDos(path.c_str(), host, sizeof host)) truncate(host, length);
    }
  }
  unsynced_.clear();
  syncing_.clear();
  throw ProcessCrash{};
}

void ScriptedPlatform::moveUnsynced(const std::string& from, const std::string& to) {
  for (std::map<std::string, int64_t>* files : {&unsynced_, &syncing_}) {
    files->erase(to);
    const auto found = files->find(from);
    if (found == files->end()) continue;
    (*files)[to] = found->second;
    files->erase(found);
  }
}

std::string ScriptedPlatform::pathOf(int handle) const {
  auto found = openPaths_.find(handle);
  return found == openPaths_.end() ? std::string() : found->second;
}

// Opening and creating note the path, so later operations on the handle
// are told by name.
int ScriptedPlatform::openReadOnly(const char* path) {
  if (failsNow(FileOperation::Open, path)) return -1;
  const int handle = PosixPlatform::openReadOnly(path);
  if (handle >= 0) openPaths_[handle] = path;
  return handle;
}

int ScriptedPlatform::createExclusive(const char* path) {
  if (failsNow(FileOperation::Create, path)) return -1;
  const int handle = PosixPlatform::createExclusive(path);
  if (handle >= 0) {
    openPaths_[handle] = path;
    unsynced_[path] = 0;
    syncing_.erase(path);
  }
  return handle;
}

// A temporary file loses its name at once, so no crash can find it later.
int ScriptedPlatform::createTemporary(const char* path) {
  const int handle = PosixPlatform::createTemporary(path);
  unsynced_.erase(path);
  syncing_.erase(path);
  return handle;
}

int32_t ScriptedPlatform::readBytes(int handle, void* buffer, uint32_t count) {
  if (failsNow(FileOperation::Read, pathOf(handle))) return -1;
  return PosixPlatform::readBytes(handle, buffer, count);
}

// A short write really writes its first half, so that what a full disk
// leaves behind is on the disk too.
int32_t ScriptedPlatform::writeBytes(int handle, const void* buffer, uint32_t count) {
  const std::string path = pathOf(handle);
  if (failsNow(FileOperation::Write, path)) {
    const bool first = static_cast<int>(operations_.size()) == failAt_;
    if (!shortWrite_ || !first || count < 2) return -1;
    return PosixPlatform::writeBytes(handle, buffer, count / 2);
  }
  if (!path.empty() && unsynced_.count(path) == 0) unsynced_[path] = PosixPlatform::fileSize(handle);
  return PosixPlatform::writeBytes(handle, buffer, count);
}

bool ScriptedPlatform::seekTo(int handle, int64_t position) {
  const bool fails = failsNow(FileOperation::Seek, pathOf(handle));
  operations_.back().position = position;
  if (fails) return false;
  return PosixPlatform::seekTo(handle, position);
}

// Closing is not a counted operation: DOS frees the handle whatever happens.
bool ScriptedPlatform::closeHandle(int handle) {
  openPaths_.erase(handle);
  return PosixPlatform::closeHandle(handle);
}

bool ScriptedPlatform::setFileTime(int handle, uint32_t dosDateTime) {
  if (failsNow(FileOperation::SetTime, pathOf(handle))) return false;
  return PosixPlatform::setFileTime(handle, dosDateTime);
}

bool ScriptedPlatform::syncHandle(int handle) {
  if (failsNow(FileOperation::Sync, pathOf(handle))) return false;
  const int64_t length = PosixPlatform::fileSize(handle);
  const bool synced = PosixPlatform::syncHandle(handle);
  if (synced) syncing_[pathOf(handle)] = length;
  return synced;
}

bool ScriptedPlatform::syncDirectory(const char* path) {
  if (failsNow(FileOperation::SyncDirectory, path)) return false;
  return PosixPlatform::syncDirectory(path);
}

// What was synced since the last wait becomes durable up to the length it
// had then; a failed wait leaves it as unsynced as before.
bool ScriptedPlatform::finishSyncs() {
  const bool fails = failsNow(FileOperation::FinishSyncs, "");
  const bool finished = PosixPlatform::finishSyncs() && !fails;
  if (finished) {
    for (const auto& [path, length] : syncing_) unsynced_[path] = length;
  }
  syncing_.clear();
  return finished;
}

bool ScriptedPlatform::deleteFile(const char* path) {
  if (failsNow(FileOperation::Delete, path)) return false;
  const bool deleted = PosixPlatform::deleteFile(path);
  if (deleted) {
    unsynced_.erase(path);
    syncing_.erase(path);
  }
  return deleted;
}

bool ScriptedPlatform::renameFile(const char* from, const char* to) {
  if (failsNow(FileOperation::Rename, std::string(from) + " > " + to)) return false;
  const bool renamed = PosixPlatform::renameFile(from, to);
  if (renamed) moveUnsynced(from, to);
  return renamed;
}

bool ScriptedPlatform::linkFile(const char* existing, const char* newName) {
  if (!hardLinks_) return false;
  if (failsNow(FileOperation::Link, std::string(existing) + " > " + newName)) return false;
  return PosixPlatform::linkFile(existing, newName);
}

// Locks are not counted operations; they are only noted, so that a crash
// can let them go.
int ScriptedPlatform::lockDirectory(const char* path, bool wait) {
  if (crashed_) throw ProcessCrash{};
  const int lock = PosixPlatform::lockDirectory(path, wait);
  if (lock >= 0) locks_.insert(lock);
  return lock;
}

void ScriptedPlatform::unlockDirectory(int lock) {
  if (crashed_) throw ProcessCrash{};
  locks_.erase(lock);
  PosixPlatform::unlockDirectory(lock);
}

bool ScriptedPlatform::replaceFile(const char* from, const char* to) {
  if (!hardLinks_) return false;
  if (failsNow(FileOperation::Replace, std::string(from) + " > " + to)) return false;
  const bool replaced = PosixPlatform::replaceFile(from, to);
  if (replaced) moveUnsynced(from, to);
  return replaced;
}

bool ScriptedPlatform::setAttributes(const char* path, uint8_t attributes) {
  if (failsNow(FileOperation::SetAttributes, path)) return false;
  return PosixPlatform::setAttributes(path, attributes);
}

DirectoryMade ScriptedPlatform::makeDirectory(const char* path) {
  if (matches(path, noRoomPart_)) return DirectoryMade::NoRoom;
  if (failsNow(FileOperation::MakeDirectory, path)) return DirectoryMade::Refused;
  return PosixPlatform::makeDirectory(path);
}

bool ScriptedPlatform::removeDirectory(const char* path) {
  if (failsNow(FileOperation::RemoveDirectory, path)) return false;
  return PosixPlatform::removeDirectory(path);
}

}  // namespace ql
