// Real self-applying patch files for end-to-end tests: the applier built by
// this tree with a payload from the patch writer appended.
#pragma once

#include <filesystem>
#include <string>

#include "format/container_writer.h"
#include "format/payload_writer.h"
#include "support/scratch_dir.h"

namespace ql::testsupport {

// The applier's program image (the file QL_STUB_PATH names).
Bytes readStub();

// Writes `stub + payload(model)` to dir/name, executable (mode 755), and
// returns its path.
std::filesystem::path buildPatchFile(const std::filesystem::path& dir, const std::string& name,
                                     const builder::ContainerModel& model,
                                     const builder::PayloadOptions& options = {});

// The same for a payload built by hand (damaged payloads).
std::filesystem::path writePatchFile(const std::filesystem::path& dir, const std::string& name,
                                     const Bytes& payload);

}  // namespace ql::testsupport
