#include "support/patch_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "format/lzma_writer.h"
#include "support/run_process.h"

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

builder::PackedPayload partedDeflate(std::span<const uint8_t> data, size_t partSize) {
  builder::PackedPayload out;
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  out.data.resize(deflateBound(&z, data.size()) + 64 * (data.size() / partSize + 1));
  z.next_out = out.data.data();
  z.avail_out = static_cast<uInt>(out.data.size());
  for (size_t at = 0; at < data.size(); at += partSize) {
    const size_t length = std::min(partSize, data.size() - at);
    z.next_in = const_cast<uint8_t*>(data.data() + at);
    z.avail_in = static_cast<uInt>(length);
    const bool last = at + length == data.size();
    if (deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH) != (last ? Z_STREAM_END : Z_OK)) {
      deflateEnd(&z);
      throw std::runtime_error("deflate of a part");
    }
    if (!last) out.joins.push_back({static_cast<uint32_t>(z.total_out), static_cast<uint32_t>(at + length)});
  }
  out.data.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Fast settings: the tests' containers are small, and the decoder reads
// every preset alike.
builder::PayloadOptions lzmaPayloadOptions(size_t partSize) {
  // The DOS applier reads raw deflate alone, as qlbuild packs for it.
  if (applierUnderDos()) return builder::PayloadOptions{};
  builder::LzmaSettings settings;
  settings.preset = 1;
  settings.partSize = partSize;
  builder::PayloadOptions options;
  options.integrityRecord = true;
  options.packer = [settings](std::span<const uint8_t> data) { return builder::lzmaPackedPayload(data, settings); };
  return options;
}

}  // namespace ql::testsupport
