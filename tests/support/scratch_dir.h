// Throw-away directories and file helpers for tests that work on real files,
// mostly those that run the applier as a process and compare directory trees
// before and after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql::testsupport {

using Bytes = std::vector<uint8_t>;

// A fresh directory /tmp/qlXXXXXX, removed with everything in it when the
// object goes. The name is kept short on purpose: in-process runs on the
// scripted host play DOS, where every component of a path must pass the 8.3
// rule.
class ScratchDir {
 public:
  ScratchDir();
  // In `base` instead of /tmp.
  explicit ScratchDir(const std::filesystem::path& base);
  // In memory (/dev/shm) where the host has it, else in /tmp: for tests
  // that run the applier hundreds of times, whose every sync would
  // otherwise wait for a disk.
  static ScratchDir inMemory();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating missing parent directories. Throws on failure.
void writeFile(const std::filesystem::path& path, std::span<const uint8_t> content);
void writeFile(const std::filesystem::path& path, std::string_view content);
// Reads a whole file. Throws when it cannot be read.
Bytes readFile(const std::filesystem::path& path);

// A directory tree as relative path -> content. Paths use "/"; directories
// appear as "name/" with empty content, so leftover empty folders show up in
// comparisons too.
using TreeSnapshot = std::map<std::string, Bytes>;

TreeSnapshot snapshotTree(const std::filesystem::path& root);

// A short human-readable account of how two snapshots differ ("" if equal),
// for assertion messages.
std::string describeDifferences(const TreeSnapshot& expected, const TreeSnapshot& actual);

// Snapshot literals from text contents.
TreeSnapshot treeOf(const std::map<std::string, std::string>& files);

// `path` with "\\" for every "/": the spelling of a scratch directory's
// paths that the applier's DOS-style file services take.
inline std::string backslashed(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

}  // namespace ql::testsupport
