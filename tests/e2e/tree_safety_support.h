// What the tests of a tree that others may write share: the second user,
// patches of a few records, a tree's description for before-and-after
// comparisons, and runs of the applier as root or as another user.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "format/bytes.h"
#include "support/record_builders.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"

namespace ql::treesafety {

namespace fs = std::filesystem;

// The other user of these tests, as most systems name it.
inline constexpr uid_t kNobody = 65534;

inline builder::ContainerModel modelOf(std::vector<builder::UpdateRecord> updates,
                                       std::vector<builder::NewFileRecord> fresh = {}) {
  builder::ContainerModel model;
  model.comment = builder::bytesOf("Tree safety");
  model.roots.resize(1);
  for (auto& record : updates) model.roots[0].records.push_back(std::move(record));
  for (auto& record : fresh) model.roots[0].records.push_back(std::move(record));
  return model;
}

// Every entry below `dir` with its type, mode, owner and content (or the
// target of a link), links not followed.
inline std::string describeTree(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat status {};
    lstat(it->path().c_str(), &status);
    std::ostringstream line;
    line << std::oct << status.st_mode << std::dec << " " << status.st_uid << ":" << status.st_gid;
    if (S_ISLNK(status.st_mode)) {
      line << " -> " << fs::read_symlink(it->path()).string();
    } else if (S_ISREG(status.st_mode)) {
      const testsupport::Bytes bytes = testsupport::readFile(it->path());
      line << " " << std::string(bytes.begin(), bytes.end()).substr(0, 40);
    }
    entries[fs::relative(it->path(), dir).string()] = line.str();
  }
  std::string text;
  for (const auto& [name, line] : entries) text += name + ": " + line + "\n";
  return text;
}

// The scratch directory, reachable by the other users, and its TMP open to
// them.
inline fs::path sharedScratch(const testsupport::ScratchDir& dir) {
  chmod(dir.path().c_str(), 0755);
  fs::create_directories(dir / "TMP");
  chmod((dir / "TMP").c_str(), 01777);
  return dir.path();
}

// The applier `patch` as `user` (0: as root itself), in `cwd`, with TMP
// at `temp`.
inline testsupport::RunResult applyAs(uid_t user, const fs::path& patch, std::vector<std::string> args,
                                      const fs::path& cwd, const fs::path& temp) {
  testsupport::RunRequest request;
  request.cwd = cwd;
  request.envAdditions = {{"TMP", temp.string()}};
  if (user == 0) {
    request.program = patch.string();
    request.args = std::move(args);
  } else {
    request.program = "/usr/bin/setpriv";
    request.args = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups",
                    patch.string()};
    request.args.insert(request.args.end(), args.begin(), args.end());
  }
  return testsupport::runProcess(request);
}

}  // namespace ql::treesafety
