// Checks over the trees that need no encoding, run before any delta is
// made so that bad input fails fast: the backup folder's name and place,
// and names that change kind between the trees.
#pragma once

#include <string>

#include "qlbuild/patch_builder.h"
#include "qlbuild/tree_scan.h"

namespace ql::qlbuild {

// Refuses a backup folder name that cannot stay inside every target
// directory (kExitUsage), or that the target cannot hold; for DOS, warns
// when it breaks the 8.3 rule.
void checkBackupFolder(const std::string& name, TargetSystem target, const WarnFn& warn);

// Refuses a file, directory or link of the new tree that stands at the
// backup folder or on the way to it.
void checkBackupCollision(const std::string& backup, const ScannedTree& newTree, const TreeShape& shape);

// Refuses a name that is a file in one tree and a directory or a link in
// the other.
void checkKindChanges(const ScannedTree& oldTree, const TreeShape& oldShape, const ScannedTree& newTree,
                      const TreeShape& newShape);

}  // namespace ql::qlbuild
