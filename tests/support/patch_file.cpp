#include "support/patch_file.h"

#include <cstdlib>
#include <stdexcept>

namespace ql::testsupport {

namespace fs = std::filesystem;

bool shippedStubChosen() {
  const char* chosen = std::getenv("QL_STUB");
  return chosen != nullptr && *chosen != '\0';
}

std::string stubPath() {
  if (shippedStubChosen()) return std::getenv("QL_STUB");
#ifdef QL_STUB_PATH
  return QL_STUB_PATH;
#else
  throw std::runtime_error("QL_STUB_PATH is not defined for this target");
#endif
}

// The stub is read afresh each time: it is small, and tests that run in
// parallel must not share mutable state.
Bytes readStub() { return readFile(stubPath()); }

// Executable because the tests start the file itself, as a user would.
fs::path writePatchFile(const fs::path& dir, const std::string& name, const Bytes& payload) {
  const fs::path path = dir / name;
  writeFile(path, builder::attach(readStub(), payload));
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

// The usual path from a container model to a runnable patch.
fs::path buildPatchFile(const fs::path& dir, const std::string& name, const builder::ContainerModel& model,
                        const builder::PayloadOptions& options) {
  return writePatchFile(dir, name, builder::buildPayload(model, options));
}

}  // namespace ql::testsupport
