#include "qlbuild/patch_output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qlbuild/build_error.h"
#include "qlbuild/patch_reader.h"

namespace ql::qlbuild {

namespace fs = std::filesystem;
using builder::Bytes;

// Only the names are compared: the reader's listing holds no contents, and
// a name out of place is what a serialiser fault shows first.
void checkReadBack(const fs::path& patch, const builder::ContainerModel& model) {
  PatchListing listing;
  try {
    listing = readPatch(patch);
  } catch (const BuildError& e) {
    throw BuildError(std::string("the written patch does not read back: ") + e.what(), kExitFailed);
  }
  const auto& records = model.roots.at(0).records;
  bool same = listing.roots.size() == 1 && listing.roots[0].records.size() == records.size();
  for (size_t i = 0; same && i < records.size(); ++i) {
    const std::string& listed = listing.roots[0].records[i].name;
    std::visit(
        [&](const auto& record) {
          if constexpr (requires { record.fileName; }) same = same && listed == record.fileName;
        },
        records[i]);
  }
  if (!same) throw BuildError("the written patch does not read back as built", kExitFailed);
}

// mkstemp beside the output, so that the rename stays on one file system.
void writeAtomically(const fs::path& output, const Bytes& bytes, bool force,
                     const std::function<void(const fs::path&)>& check) {
  std::string temp = (output.parent_path().empty() ? fs::path(".") : output.parent_path()) / ".qlbuildXXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw BuildError("cannot create a file beside " + output.string(), kExitWriteFailed);
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::fchmod(fd, 0755) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(temp.c_str());
    throw BuildError("cannot write " + output.string(), kExitWriteFailed);
  }
  try {
    check(temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (!force && fs::exists(output)) {
    ::unlink(temp.c_str());
    throw BuildError(output.string() + " exists; use --force to replace it", kExitWriteFailed);
  }
  if (::rename(temp.c_str(), output.c_str()) != 0) {
    ::unlink(temp.c_str());
    throw BuildError("cannot write " + output.string(), kExitWriteFailed);
  }
}

}  // namespace ql::qlbuild
