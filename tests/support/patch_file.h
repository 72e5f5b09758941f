// Real self-applying patch files for end-to-end tests: the applier built by
// this tree with a payload from the patch writer appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "format/container_writer.h"
#include "format/payload_writer.h"
#include "support/scratch_dir.h"

namespace ql::testsupport {

// The applier under test: the file the environment variable QL_STUB names
// (the release build's stub, as it ships, for a second run of the
// end-to-end tests), else this build's own (QL_STUB_PATH).
std::string stubPath();
// True when QL_STUB chose the stub.
bool shippedStubChosen();

// The applier's program image (the file stubPath() names).
Bytes readStub();

// Writes `stub + payload(model)` to dir/name, executable (mode 755), and
// returns its path.
std::filesystem::path buildPatchFile(const std::filesystem::path& dir, const std::string& name,
                                     const builder::ContainerModel& model,
                                     const builder::PayloadOptions& options = {});

// The same for a payload built by hand (damaged payloads).
std::filesystem::path writePatchFile(const std::filesystem::path& dir, const std::string& name,
                                     const Bytes& payload);

// Raw deflate of `data` in parts of `partSize` bytes that need nothing from
// one another, as the builder's joined parts are: zlib's full flush ends
// each part on a byte boundary and forgets the history. The joins say where
// each later part begins.
builder::PackedPayload partedDeflate(std::span<const uint8_t> data, size_t partSize);

// Payload options for a patch packed with LZMA as qlbuild packs it for the
// POSIX and Windows appliers (with the integrity record, which carries the
// codec section), in parts of `partSize` bytes; under DOS, raw deflate, as
// qlbuild packs it for the DOS applier.
builder::PayloadOptions lzmaPayloadOptions(size_t partSize = 64 * 1024);

}  // namespace ql::testsupport
