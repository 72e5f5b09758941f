// The globs of --optional, --quiet-optional and --exclude, and what they
// select of the record names.
#pragma once

#include <string>
#include <vector>

#include "qlbuild/input_tree.h"

namespace ql::qlbuild {

// True when `glob` selects the record name: matched against the name with
// "/" separators (a "\" in the glob counts as "/"), or, for a glob without
// separators, against the file's own name.
bool globSelects(const std::string& glob, const std::string& recordName);

// True when a glob selects the record name or one of the directories it
// lies in: an excluded directory takes everything below it along.
bool excludedBy(const std::vector<std::string>& globs, const std::string& recordName);

// Leaves the excluded names out of every tree, files, directories and
// links alike, so that nothing of them is updated, created, made obsolete
// or checked; returns how many distinct names went.
size_t excludePaths(const std::vector<std::string>& globs, std::vector<InputTree>& oldTrees, InputTree& newTree);

}  // namespace ql::qlbuild
