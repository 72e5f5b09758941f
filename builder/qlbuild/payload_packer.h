// Which codec packs the payload, and how hard it tries: `--codec` and
// `--best`, or without `--codec` what the stub reads (the DOS applier
// decodes raw deflate alone, the POSIX and Windows appliers LZMA too).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "format/lzma_writer.h"
#include "format/payload_writer.h"

namespace ql::qlbuild {

// "deflate" or "lzma"; empty: by the stub. Throws BuildError for another
// name.
uint8_t chosenCodec(const std::string& codec, std::span<const uint8_t> stub,
                    const std::function<void(const std::string&)>& warn);

// The LZMA settings of the payload: the default, or with `best` the
// slower, deeper search; the parts run on the builder's threads, as many at
// once as `encoderMemory` bytes of encoders let (0: one per thread).
// `strongCodings`: a medium container is packed in full with further
// literal codings too, and the smallest kept.
builder::LzmaSettings lzmaSettings(bool best, uint64_t encoderMemory = 0, bool strongCodings = false);

// Whether a container of `containerBytes` from a new tree of
// `newTreeBytes` is worth the strong codings' further packing.
bool strongCodingsPay(size_t containerBytes, uint64_t newTreeBytes);

// The packer of the payload for that codec. With LZMA and `smallerOfBoth`
// (no --codec given), a small container is packed with raw deflate instead
// where that comes out smaller.
builder::PayloadPackerFn payloadPacker(uint8_t codec, bool best, bool smallerOfBoth = false,
                                       uint64_t encoderMemory = 0, bool strongCodings = false);

}  // namespace ql::qlbuild
