#include "qlbuild/tree_scan.h"

#include <sys/stat.h>

#include <fstream>

#include "engine/record_reader.h"
#include "qlbuild/build_error.h"
#include "qlbuild/dos_time.h"
#include "qlbuild/name_rules.h"
#include "qlbuild/shown_name.h"

namespace ql::qlbuild {

namespace fs = std::filesystem;

namespace {

// A file that opens may still fail later, but one that does not open is
// reported now, before any work is done.
void requireReadable(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BuildError("cannot read " + path.string());
}

// What a skipped entry is, in the words of ls and find.
std::string specialKind(const fs::file_status& status) {
  if (fs::is_fifo(status)) return "FIFO";
  if (fs::is_socket(status)) return "socket";
  if (fs::is_block_file(status) || fs::is_character_file(status)) return "device node";
  return "special file";
}

// One directory entry: a file to keep, a directory to enter, or something
// the patch cannot carry.
void scanEntry(const fs::directory_entry& entry, const fs::path& root, ScannedTree& tree,
               std::vector<std::string>& warnings) {
  const fs::file_status status = entry.symlink_status();
  if (fs::is_symlink(status)) {
    warnings.push_back("skipping symbolic link " + entry.path().string());
    return;
  }
  if (fs::is_directory(status)) return;
  if (!fs::is_regular_file(status)) {
    warnings.push_back("skipping " + specialKind(status) + " " + entry.path().string());
    return;
  }
  // Lexically, as the iterator made the path from the root: fs::relative
  // would resolve every directory of the path on the way, for every file.
  const std::string name = recordName(entry.path().lexically_relative(root));
  struct stat info {};
  if (::stat(entry.path().c_str(), &info) != 0) throw BuildError("cannot read " + entry.path().string());
  if (static_cast<uint64_t>(info.st_size) > kMaxFileSize) {
    throw BuildError(entry.path().string() + " is 2 GiB or larger, more than a patch can hold");
  }
  requireReadable(entry.path());
  tree[name] = ScannedFile{entry.path(), static_cast<uint64_t>(info.st_size), dosTimeStamp(info.st_mtime),
                          static_cast<uint8_t>(info.st_mode & 0111)};
}

}  // namespace

// The applier joins names with "\" and refuses ".." and drive prefixes, so
// a host name holding any of these would land somewhere else or nowhere. A
// control character is told first: it is what the name's message would
// otherwise carry to the terminal.
std::string recordName(const fs::path& relative) {
  refuseControlCharacters(relative.string(), "name");
  std::string name;
  for (const fs::path& component : relative) {
    const std::string part = component.string();
    if (part.find('\\') != std::string::npos) {
      throw BuildError("unsafe name " + quotedName(relative.string()) + ": \"\\\" separates directories for the applier");
    }
    if (!name.empty()) name += '\\';
    name += part;
  }
  if (name.empty() || !isSafeRelativeName(name)) throw BuildError("unsafe name " + quotedName(relative.string()));
  if (name.size() > kMaxNameLength) {
    throw BuildError("name " + quotedName(name) + " is longer than " + std::to_string(kMaxNameLength) + " bytes");
  }
  return name;
}

// Iteration errors (a subdirectory without permission) become BuildErrors
// like every other unreadable input.
ScannedTree scanTree(const fs::path& root, std::vector<std::string>& warnings) {
  std::error_code error;
  if (!fs::is_directory(root, error)) throw BuildError("no such directory: " + root.string());
  ScannedTree tree;
  try {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      scanEntry(entry, root, tree, warnings);
    }
  } catch (const fs::filesystem_error& e) {
    throw BuildError("cannot read " + e.path1().string() + ": " + e.code().message());
  }
  return tree;
}

TreeShape scanShape(const fs::path& root) {
  TreeShape shape;
  try {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
      // Lexically: fs::relative would resolve a link to where it points.
      const fs::file_status status = entry.symlink_status();
      if (fs::is_symlink(status)) {
        shape.links.insert(recordName(entry.path().lexically_relative(root)));
      } else if (fs::is_directory(status)) {
        shape.directories.insert(recordName(entry.path().lexically_relative(root)));
      }
    }
  } catch (const fs::filesystem_error& e) {
    throw BuildError("cannot read " + e.path1().string() + ": " + e.code().message());
  }
  return shape;
}

}  // namespace ql::qlbuild
