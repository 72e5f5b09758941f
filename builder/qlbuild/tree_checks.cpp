#include "qlbuild/tree_checks.h"

#include <algorithm>
#include <vector>

#include "common/host_limits.h"
#include "common/patch_format.h"
#include "qlbuild/build_error.h"
#include "engine/record_reader.h"
#include "qlbuild/name_rules.h"
#include "qlbuild/shown_name.h"
#include "shell/dos_name.h"

namespace ql::qlbuild {

namespace {

// Names compare as on DOS, where case does not tell files apart.
bool sameDosName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return foldedCase(x) == foldedCase(y);
         });
}

// True when one name is the other or lies inside it as a directory.
bool nestedOrSame(const std::string& inner, const std::string& outer) {
  return sameDosName(inner, outer) ||
         (inner.size() > outer.size() && inner[outer.size()] == '\\' &&
          sameDosName(inner.substr(0, outer.size()), outer));
}

}  // namespace

// The backup folder lies inside every target directory; it must stay there.
void checkBackupFolder(const std::string& name, TargetSystem target, const WarnFn& warn) {
  if (name.size() > kMaxNameLength || !isUsableBackupFolderName(name) || name.find('/') != std::string::npos) {
    throw BuildError("unusable backup folder name " + quotedName(name), kExitUsage);
  }
  refuseNamesTargetCannotHold(name, "backup folder", target);
  if (target == TargetSystem::Dos && !isDosName(name)) {
    warn("backup folder " + quotedName(name) + " breaks the DOS 8.3 rule: this patch cannot be applied on DOS");
  }
}

// The applier moves every replaced file into the backup folder, so a file
// or directory of the new tree standing there, or on the way there, would
// be moved into itself or thrown out as a backup copy.
void checkBackupCollision(const std::string& backup, const ScannedTree& newTree, const TreeShape& shape) {
  std::vector<std::string> names;
  for (const auto& [name, file] : newTree) names.push_back(name);
  names.insert(names.end(), shape.directories.begin(), shape.directories.end());
  names.insert(names.end(), shape.links.begin(), shape.links.end());
  for (const std::string& name : names) {
    if (nestedOrSame(name, backup) || nestedOrSame(backup, name)) {
      throw BuildError(quotedName(name) + " of the new tree collides with the backup folder " + quotedName(backup));
    }
  }
}

// The applier replaces files by files and knows nothing of directories or
// links: a directory that becomes a file (or the other way round) could
// not be placed, and a file that becomes a link would only be thrown out as
// obsolete, leaving nothing in its place.
void checkKindChanges(const ScannedTree& oldTree, const TreeShape& oldShape, const ScannedTree& newTree,
                      const TreeShape& newShape) {
  for (const auto& [name, file] : oldTree) {
    if (newShape.directories.count(name) != 0) {
      throw BuildError(quotedName(name) + " is a file in the old tree and a directory in the new one");
    }
    if (newShape.links.count(name) != 0) {
      throw BuildError(quotedName(name) + " is a file in the old tree and a symbolic link in the new one");
    }
  }
  for (const std::string& directory : oldShape.directories) {
    if (newTree.count(directory) != 0) {
      throw BuildError(quotedName(directory) + " is a directory in the old tree and a file in the new one");
    }
    if (newShape.links.count(directory) != 0) {
      throw BuildError(quotedName(directory) + " is a directory in the old tree and a symbolic link in the new one");
    }
  }
}

}  // namespace ql::qlbuild
