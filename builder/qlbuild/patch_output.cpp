#include "qlbuild/patch_output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qlbuild/build_error.h"
#include "qlbuild/patch_reader.h"
#include "qlbuild/removal_on_exit.h"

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

namespace {

// write() may move fewer bytes than asked (a signal, a pipe, a quota
// reached); the rest is written until all is out or it fails.
bool writeWhole(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t moved = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    done += static_cast<size_t>(moved);
  }
  return true;
}

// Makes the names in `directory` durable.
bool syncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

}  // namespace

// mkstemp beside the output, so that the rename stays on one file system.
// The bytes and the temporary name are on the disk before the rename, and
// the rename is after it: a crash leaves the old output or the whole new
// one, never a patch cut short under the output's name.
void writeAtomically(const fs::path& output, const Bytes& bytes, bool force,
                     const std::function<void(const fs::path&)>& check) {
  const fs::path directory = output.parent_path().empty() ? fs::path(".") : output.parent_path();
  std::string temp = directory / ".qlbuildXXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw BuildError("cannot create a file beside " + output.string(), kExitWriteFailed);
  const TempFileGuard guard(temp);
  bool ok = writeWhole(fd, bytes);
  ok = ::fchmod(fd, 0755) == 0 && ok;
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || !syncDirectory(directory)) throw BuildError("cannot write " + output.string(), kExitWriteFailed);
  check(temp);
  if (!force && fs::exists(output)) {
    throw BuildError(output.string() + " exists; use --force to replace it", kExitWriteFailed);
  }
  if (::rename(temp.c_str(), output.c_str()) != 0) throw BuildError("cannot write " + output.string(), kExitWriteFailed);
  guard.release();
  if (!syncDirectory(directory)) throw BuildError("cannot write " + output.string(), kExitWriteFailed);
}

}  // namespace ql::qlbuild
