#include "qlbuild/file_bytes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlbuild/build_error.h"
#include "qlbuild/stage_times.h"

namespace ql::qlbuild {

namespace fs = std::filesystem;
using builder::Bytes;

// One read(2) per piece into a buffer sized by fstat, so that a large
// input is neither copied nor grown on the way in.
Bytes readFileBytes(const fs::path& path) {
  const StageTimer timer(Stage::Read);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw BuildError("cannot read " + path.string());
  struct stat info {};
  Bytes bytes(::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0);
  size_t filled = 0;
  for (;;) {
    // Past the size fstat gave, a small probe: growing the whole buffer
    // would copy it.
    uint8_t probe[1 << 12];
    const bool full = filled == bytes.size();
    const ssize_t got = full ? ::read(fd, probe, sizeof probe) : ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got > 0 && full) bytes.insert(bytes.end(), probe, probe + got);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const bool failed = got < 0;
      ::close(fd);
      if (failed) throw BuildError("cannot read " + path.string());
      break;
    }
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace ql::qlbuild
