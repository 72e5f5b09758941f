// What the applier of each target system can do with the names of a tree:
// the checks that refuse a tree, or warn about it, before anything is
// encoded. They look only at record names, so every kind of input that
// ends as a ScannedTree gets them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/host_limits.h"
#include "qlbuild/tree_scan.h"

namespace ql::qlbuild {

// The system a patch is built for (--target).
enum class TargetSystem : uint8_t { Posix, Dos, Windows };

// Checks the names of all trees together, as the patch will hold them:
// - a control character (a byte below 32, or 127) is refused: the applier
//   prints names as they are, so such a name could forge its output;
// - for Windows, a name that Windows cannot hold (common/windows_names.h)
//   is refused;
// - names that differ only in case are one file on DOS and Windows:
//   refused for those targets, a warning for POSIX;
// - for DOS, a name whose path in the temporary or the backup folder would
//   pass 127 characters is refused, and every name breaking the 8.3 rule
//   is warned about.
// Throws BuildError for the first refused name.
void validateTreeNames(const std::vector<const ScannedTree*>& trees, const std::string& backupFolder,
                       TargetSystem target, const std::function<void(const std::string&)>& warn);

// Throws BuildError when the name holds a control character.
void refuseControlCharacters(const std::string& name, const char* what);
// The same, and for Windows also when Windows cannot hold the name.
void refuseNamesTargetCannotHold(const std::string& name, const char* what, TargetSystem target);

// The number of records the trees surely need: every name missing from a
// tree, or of another size in one of them, is a record; a name of one size
// everywhere may still be unchanged. Counted from the scan alone, so a
// tree with too many records is refused before any delta is computed.
size_t certainRecordCount(const std::vector<ScannedTree>& oldTrees, const ScannedTree& newTree);

}  // namespace ql::qlbuild
