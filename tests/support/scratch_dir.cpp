#include "support/scratch_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ql::testsupport {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() : ScratchDir(fs::path("/tmp")) {}

// mkdtemp gives a unique name even when tests run in parallel processes.
ScratchDir::ScratchDir(const fs::path& base) {
  std::string pattern = (base / "qlXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir ScratchDir::inMemory() {
  std::error_code error;
  const bool available = fs::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0;
  return available ? ScratchDir(fs::path("/dev/shm")) : ScratchDir();
}

// Cleanup must not throw from a destructor; a tree that will not go away
// (for instance a file a test made read-only) is made writable first.
ScratchDir::~ScratchDir() {
  if (path_.empty()) return;  // moved from
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path_, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::remove_all(path_, error);
}

// Binary mode and parent creation: test setups describe files by path only.
void writeFile(const fs::path& path, std::span<const uint8_t> content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Text form for the many tests whose files are short strings.
void writeFile(const fs::path& path, std::string_view content) {
  writeFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

// Throws instead of returning empty content, so a missing file cannot pass
// for an empty one in a comparison.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  Bytes content(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return content;
}

// Sorted by path through the map, so two snapshots compare with ==.
TreeSnapshot snapshotTree(const fs::path& root) {
  TreeSnapshot tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      tree[relative + "/"] = {};
    } else {
      tree[relative] = readFile(entry.path());
    }
  }
  return tree;
}

// Names paths only; contents of binary files would drown the message.
std::string describeDifferences(const TreeSnapshot& expected, const TreeSnapshot& actual) {
  std::ostringstream out;
  for (const auto& [path, content] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end()) {
      out << "missing: " << path << "\n";
    } else if (it->second != content) {
      out << "differs: " << path << " (" << content.size() << " bytes expected, " << it->second.size() << " found)\n";
    }
  }
  for (const auto& entry : actual) {
    if (!expected.count(entry.first)) out << "unexpected: " << entry.first << "\n";
  }
  return out.str();
}

// Text literals are the common way tests describe small trees.
TreeSnapshot treeOf(const std::map<std::string, std::string>& files) {
  TreeSnapshot tree;
  for (const auto& [path, content] : files) tree[path] = Bytes(content.begin(), content.end());
  return tree;
}

}  // namespace ql::testsupport
