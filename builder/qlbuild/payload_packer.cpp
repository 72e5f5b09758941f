#include "qlbuild/payload_packer.h"

#include "qlbuild/build_error.h"
#include "qlbuild/patch_reader.h"
#include "qlbuild/strong_deflate.h"

namespace ql::qlbuild {

// A DOS stub that meets an LZMA payload refuses it as corrupted, so one
// made on purpose is warned about.
uint8_t chosenCodec(const std::string& codec, std::span<const uint8_t> stub,
                    const std::function<void(const std::string&)>& warn) {
  const bool dos = stubKindOf(stub) == "DOS";
  if (codec.empty()) return dos ? kPayloadCodecDeflate : kPayloadCodecLzma;
  if (codec == "deflate") return kPayloadCodecDeflate;
  if (codec != "lzma") throw BuildError("unknown codec " + codec + " (deflate or lzma)");
  if (dos) warn("the DOS applier decodes raw deflate alone and will refuse this LZMA patch");
  return kPayloadCodecLzma;
}

builder::LzmaSettings lzmaSettings(bool best) {
  builder::LzmaSettings settings;
  settings.extreme = best;
  return settings;
}

builder::PayloadPackerFn payloadPacker(uint8_t codec, bool best) {
  if (codec == kPayloadCodecLzma) {
    const builder::LzmaSettings settings = lzmaSettings(best);
    return [settings](std::span<const uint8_t> data) { return builder::lzmaPackedPayload(data, settings); };
  }
  return best ? smallestPartedDeflate : strongPartedDeflate;
}

}  // namespace ql::qlbuild
