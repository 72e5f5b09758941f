// An in-memory host for the fuzz targets: files and directories live in
// maps, the console output is thrown away and the keyboard answers at once.
// A fuzz run makes thousands of tiny files per second; keeping them off the
// disk makes it many times faster and leaves nothing behind.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/lzma_decoder.h"
#include "platform/platform.h"

namespace ql::fuzzing {

// Thrown by exitProcess, so a fuzz input that ends the program ends only
// its own run.
struct MemoryExit {
  int status;
};

class MemoryPlatform : public Platform {
 public:
  // The most one file may hold: a deflate bomb meets a full disk, not the
  // fuzzer's memory limit.
  static constexpr size_t kDiskLimit = 32u << 20;

  // Puts a whole file in place, for the inputs of a run.
  void putFile(const std::string& path, const uint8_t* data, size_t size) {
    files_[key(path)].assign(data, data + size);
  }
  void putDirectory(const std::string& path) { directories_.insert(key(path)); }
  size_t fileCount() const { return files_.size(); }

  // A DOS host, so that the 8.3 warnings of the record reader run too.
  HostKind hostKind() const override { return HostKind::Dos; }

  int openReadOnly(const char* path) override {
    auto found = files_.find(key(path));
    if (found == files_.end()) return -1;
    return newHandle(found->first, false);
  }
  int createExclusive(const char* path) override {
    const std::string name = key(path);
    if (files_.count(name) != 0 || directories_.count(name) != 0) return -1;
    files_[name];
    return newHandle(name, true);
  }
  int32_t readBytes(int handle, void* buffer, uint32_t count) override {
    Open* open = lookup(handle);
    if (open == nullptr) return -1;
    const std::vector<uint8_t>& data = files_[open->path];
    if (open->position >= data.size()) return 0;
    const size_t n = std::min<size_t>(count, data.size() - open->position);
    std::memcpy(buffer, data.data() + open->position, n);
    open->position += n;
    return static_cast<int32_t>(n);
  }
  int32_t writeBytes(int handle, const void* buffer, uint32_t count) override {
    Open* open = lookup(handle);
    if (open == nullptr || !open->writable) return -1;
    std::vector<uint8_t>& data = files_[open->path];
    if (open->position + count > kDiskLimit) return -1;
    if (data.size() < open->position + count) data.resize(open->position + count);
    std::memcpy(data.data() + open->position, buffer, count);
    open->position += count;
    return static_cast<int32_t>(count);
  }
  bool seekTo(int handle, int64_t position) override {
    Open* open = lookup(handle);
    if (open == nullptr || position < 0) return false;
    open->position = static_cast<size_t>(position);
    return true;
  }
  int64_t fileSize(int handle) override {
    Open* open = lookup(handle);
    return open == nullptr ? -1 : static_cast<int64_t>(files_[open->path].size());
  }
  int64_t filePosition(int handle) override {
    Open* open = lookup(handle);
    return open == nullptr ? -1 : static_cast<int64_t>(open->position);
  }
  bool closeHandle(int handle) override { return handles_.erase(handle) == 1; }
  bool setFileTime(int handle, uint32_t) override { return lookup(handle) != nullptr; }
  bool syncHandle(int handle) override { return lookup(handle) != nullptr; }
  bool syncDirectory(const char* path) override { return directories_.count(key(path)) != 0; }

  bool deleteFile(const char* path) override { return files_.erase(key(path)) == 1; }
  bool renameFile(const char* from, const char* to) override {
    const std::string source = key(from);
    const std::string target = key(to);
    auto found = files_.find(source);
    if (found == files_.end() || files_.count(target) != 0 ||
        directories_.count(target) != 0) {
      return false;
    }
    files_[target] = std::move(found->second);
    files_.erase(source);
    return true;
  }
  bool getAttributes(const char* path, uint8_t* attributes) override {
    const std::string name = key(path);
    if (directories_.count(name) != 0) {
      *attributes = kAttributeDirectory;
      return true;
    }
    if (files_.count(name) == 0) return false;
    *attributes = 0;
    return true;
  }
  bool setAttributes(const char* path, uint8_t) override {
    const std::string name = key(path);
    return files_.count(name) != 0 || directories_.count(name) != 0;
  }
  DirectoryMade makeDirectory(const char* path) override {
    const std::string name = key(path);
    if (files_.count(name) != 0) return DirectoryMade::Refused;
    return directories_.insert(name).second ? DirectoryMade::Made : DirectoryMade::Refused;
  }
  bool removeDirectory(const char* path) override {
    const std::string name = key(path);
    const std::string prefix = name + "\\";
    for (const auto& entry : files_) {
      if (entry.first.compare(0, prefix.size(), prefix) == 0) return false;
    }
    for (const std::string& directory : directories_) {
      if (directory.compare(0, prefix.size(), prefix) == 0) return false;
    }
    return directories_.erase(name) == 1;
  }

  bool nameTaken(const char* path) override {
    return files_.count(key(path)) != 0 || directories_.count(key(path)) != 0;
  }
  bool isRealDirectory(const char* path) override { return directories_.count(key(path)) != 0; }
  bool sameFile(const char* first, const char* second) override {
    return key(first) == key(second) && files_.count(key(first)) != 0;
  }
  AttributeCopy copyFileMode(const char* model, const char* path, bool) override {
    return files_.count(key(model)) != 0 && files_.count(key(path)) != 0 ? AttributeCopy::Copied
                                                                          : AttributeCopy::Refused;
  }
  bool addExecuteBits(const char* path, uint8_t) override { return files_.count(key(path)) != 0; }
  int lockDirectory(const char*, bool) override { return 0; }
  void unlockDirectory(int) override {}

  const char* environment(const char* name) override {
    return std::strcmp(name, "TMP") == 0 ? "C:\\TMP" : "";
  }
  const char* hostTempDirectory() override { return "C:\\TMP"; }
  void writeOutput(OutputRoute, const char*, size_t, TextCharset) override {}
  void writeLineBreak(OutputRoute) override {}
  void flushOutput() override {}
  // A key arrives with every pause, and one read takes it: emptying the
  // keyboard buffer ends at once, and every wait ends after one tick.
  bool keyWaiting() override { return keyPending_; }
  uint8_t readKey() override {
    keyPending_ = false;
    return 'y';
  }
  void pauseTick() override { keyPending_ = true; }
  bool inputEnded() override { return false; }
  int pendingInterrupt() override { return 0; }
  [[noreturn]] void exitProcess(int status, bool) override { throw MemoryExit{status}; }

  // The hosts' own LZMA decoder, so that LZMA payloads are fuzzed too.
  PayloadDecoder* payloadDecoder(uint8_t codec) override {
    return codec == kPayloadCodecLzma ? &lzma_ : nullptr;
  }

 private:
  struct Open {
    std::string path;
    size_t position = 0;
    bool writable = false;
  };

  // One spelling per file: "/" and "\" are the same separator.
  static std::string key(const char* path) {
    std::string name(path);
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
    return name;
  }
  static std::string key(const std::string& path) { return key(path.c_str()); }

  int newHandle(const std::string& path, bool writable) {
    const int handle = nextHandle_++;
    handles_[handle] = Open{path, 0, writable};
    return handle;
  }
  Open* lookup(int handle) {
    auto found = handles_.find(handle);
    return found == handles_.end() ? nullptr : &found->second;
  }

  std::map<std::string, std::vector<uint8_t>> files_;
  std::set<std::string> directories_;
  std::map<int, Open> handles_;
  int nextHandle_ = 3;
  bool keyPending_ = false;
  LzmaPayloadDecoder lzma_;
};

}  // namespace ql::fuzzing
