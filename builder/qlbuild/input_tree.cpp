/*
 * Reads one build input into an InputTree: a directory is scanned where it lies, anything else
 * that exists goes to readArchiveTree along with the spool.
 */
#include "qlbuild/input_tree.h"

#include <stdlib.h>

#include "qlbuild/build_error.h"

namespace ql::qlbuild {

namespace fs = std::filesystem;

ArchiveSpool::~ArchiveSpool() {
  if (directory_.empty()) return;
  onSignal_.drop();
  // The error_code overload keeps a filesystem error from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

// mkdtemp: a fresh directory that no one else writes into.
fs::path ArchiveSpool::nextFile() {
  if (directory_.empty()) {
    std::string pattern = (fs::temp_directory_path() / "qlarXXXXXX").string();
    // mkdtemp overwrites the X's in place; directory_ is set only after it succeeds, so a failure
    // leaves the destructor nothing to remove.
    if (mkdtemp(pattern.data()) == nullptr) {
      throw BuildError("cannot make a directory in " + fs::temp_directory_path().string(), kExitWriteFailed);
    }
    directory_ = pattern;
    onSignal_.registerNumberedDirectory(directory_.string(), count_);
  }
  // Files are named 0, 1, 2 and so on, so members with equal names cannot collide.
  return directory_ / std::to_string(count_++);
}

// Anything but a directory is taken for an archive; libarchive says
// whether it is one.
bool isArchiveInput(const fs::path& input) {
  std::error_code error;
  return fs::exists(input, error) && !fs::is_directory(input, error);
}

InputTree readInputTree(const fs::path& input, const std::optional<std::string>& prefix, ArchiveSpool& spool,
                        std::vector<std::string>& warnings) {
  std::error_code error;
  // Must come first: isArchiveInput is also false for a missing path, which would then be scanned
  // as a directory.
  if (!fs::exists(input, error)) throw BuildError("no such directory or archive: " + input.string());
  if (isArchiveInput(input)) return readArchiveTree(input, prefix, spool, warnings);
  // `prefix` and `spool` play no part for a directory.
  InputTree tree;
  tree.files = scanTree(input, warnings);
  tree.shape = scanShape(input);
  tree.description = "directory";
  return tree;
}

}  // namespace ql::qlbuild
