// What a build makes outside its output and must not leave behind: the
// spool of archive members and the patch before its rename. Each is removed
// when its owner goes, at the end of the run or by an exception, and also
// when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends qlbuild: the handler removes
// what is registered and then lets the signal end the process as it would
// have.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace ql::qlbuild {

// A place registered for removal by the signal handler: a file, or a
// directory holding the files "0" to "count - 1" and nothing else.
class RemovalOnSignal {
 public:
  RemovalOnSignal() = default;
  ~RemovalOnSignal() { drop(); }
  RemovalOnSignal(const RemovalOnSignal&) = delete;
  RemovalOnSignal& operator=(const RemovalOnSignal&) = delete;

  // Registers `path`; false when the handler has no room left for it (the
  // place is then only removed by its owner).
  bool registerFile(const std::string& path);
  bool registerNumberedDirectory(const std::string& path, const std::atomic<size_t>& count);
  // The handler forgets the place (its owner has removed or kept it).
  void drop();

 private:
  int slot_ = -1;
};

// The temporary file `path`, removed when the guard goes unless released.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path);
  ~TempFileGuard();
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  // The file was renamed into place: it is no longer removed.
  void release() const;

 private:
  std::string path_;
  mutable bool released_ = false;
  mutable RemovalOnSignal onSignal_;
};

}  // namespace ql::qlbuild
