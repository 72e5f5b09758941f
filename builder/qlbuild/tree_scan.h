// Reading a package tree from disk: every regular file below a directory,
// named as the applier will name it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/patch_format.h"

namespace ql::qlbuild {

// Files of 2 GiB or more do not fit the format's signed 32-bit sizes.
inline constexpr uint64_t kMaxFileSize = kMaxFileLength;

struct ScannedFile {
  std::filesystem::path path;  // on the host
  uint64_t size = 0;
  uint32_t dosTime = 0;  // DOS stamp of the modification time, 0 outside DOS's range
  uint8_t executeBits = 0;  // mode & 0111
};

// Relative name with "\" separators, spelled as in the tree, to the file.
// The map's order is the stable order of the patch's records.
using ScannedTree = std::map<std::string, ScannedFile>;

// Scans `root` recursively. Symbolic links and special files are skipped
// with a warning. Throws BuildError for a missing or unreadable directory, a
// file that cannot be read, one of 2 GiB or more, or a name the applier
// would refuse or misread.
ScannedTree scanTree(const std::filesystem::path& root, std::vector<std::string>& warnings);

// What a tree holds besides its files: its directories and its symbolic
// links, by record name, links not followed.
struct TreeShape {
  std::set<std::string> directories;
  std::set<std::string> links;
};
TreeShape scanShape(const std::filesystem::path& root);

// The record name of a relative host path: components joined by "\".
// Throws BuildError when the name is unsafe: it climbs out of the tree, has
// a drive prefix, holds a "\" of its own or is longer than 255 bytes.
std::string recordName(const std::filesystem::path& relative);

}  // namespace ql::qlbuild
