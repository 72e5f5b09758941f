// One input of a build (--old or --new): a directory, or a release archive
// read as the tree it unpacks to. Both give the same model (ScannedTree and
// TreeShape), so every check over a tree applies to either.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qlbuild/removal_on_exit.h"
#include "qlbuild/tree_scan.h"

namespace ql::qlbuild {

// A private directory holding the contents of the archives' files while a
// build runs; ScannedFile::path of an archive member leads into it. Removed
// with everything in it when the spool goes, and when a signal ends the
// build (removal_on_exit.h).
class ArchiveSpool {
 public:
  ArchiveSpool() = default;
  ~ArchiveSpool();
  ArchiveSpool(const ArchiveSpool&) = delete;
  ArchiveSpool& operator=(const ArchiveSpool&) = delete;

  // A path for the next member's content, the directory made on first use.
  std::filesystem::path nextFile();

 private:
  std::filesystem::path directory_;
  std::atomic<size_t> count_{0};
  RemovalOnSignal onSignal_;
};

struct InputTree {
  ScannedTree files;
  TreeShape shape;
  // For the build's listing: "directory", or "archive" and what was
  // chosen inside it.
  std::string description;
};

// True when `input` names an archive rather than a directory.
bool isArchiveInput(const std::filesystem::path& input);

// Reads `input`. In an archive, `prefix` names the tree inside it; without
// one, a single top directory that holds everything is stripped. Throws
// BuildError for an unreadable input, a member with an unsafe name, or a
// prefix that holds nothing.
InputTree readInputTree(const std::filesystem::path& input, const std::optional<std::string>& prefix,
                        ArchiveSpool& spool, std::vector<std::string>& warnings);

// An archive (tar, plain or compressed; zip; the data member of a Debian
// package) as the tree it unpacks to: modes, time stamps, directories and
// symbolic links as extraction would leave them.
InputTree readArchiveTree(const std::filesystem::path& archive, const std::optional<std::string>& prefix,
                          ArchiveSpool& spool, std::vector<std::string>& warnings);

}  // namespace ql::qlbuild
