#include "qlbuild/path_globs.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

namespace ql::qlbuild {

// fnmatch with FNM_PATHNAME, so that "*" stays within one level, as a
// user of a shell expects.
bool globSelects(const std::string& glob, const std::string& recordName) {
  std::string pattern = glob, name = recordName;
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  std::replace(name.begin(), name.end(), '\\', '/');
  if (fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0) return true;
  if (pattern.find('/') != std::string::npos) return false;
  const std::string base = name.substr(name.find_last_of('/') + 1);
  return fnmatch(pattern.c_str(), base.c_str(), 0) == 0;
}

bool excludedBy(const std::vector<std::string>& globs, const std::string& recordName) {
  for (size_t end = recordName.find('\\'); ; end = recordName.find('\\', end + 1)) {
    const std::string path = recordName.substr(0, end);
    for (const std::string& glob : globs) {
      if (globSelects(glob, path)) return true;
    }
    if (end == std::string::npos) return false;
  }
}

// Every name that goes is counted once, however many trees held it.
size_t excludePaths(const std::vector<std::string>& globs, std::vector<InputTree>& oldTrees, InputTree& newTree) {
  if (globs.empty()) return 0;
  std::set<std::string> gone;
  const auto drop = [&](InputTree& tree) {
    std::erase_if(tree.files, [&](const auto& entry) {
      if (!excludedBy(globs, entry.first)) return false;
      gone.insert(entry.first);
      return true;
    });
    for (std::set<std::string>* names : {&tree.shape.directories, &tree.shape.links}) {
      std::erase_if(*names, [&](const std::string& name) { return excludedBy(globs, name); });
    }
  };
  for (InputTree& tree : oldTrees) drop(tree);
  drop(newTree);
  return gone.size();
}

}  // namespace ql::qlbuild
