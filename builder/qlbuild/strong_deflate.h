// The payload's compressor: libdeflate at its strongest level, which packs
// the delta streams some 10 to 15 % tighter than zlib's level 9 while still
// compressing a few megabytes a second. The output is plain raw deflate, so
// the applier's zlib inflate reads it unchanged; libdeflate is a builder
// dependency only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "format/bytes.h"

namespace ql::qlbuild {

// Raw deflate of `data` at libdeflate level 12. Throws std::runtime_error
// when the compressor cannot be set up.
builder::Bytes strongRawDeflate(std::span<const uint8_t> data);

// Raw deflate of `data` by zopfli (or libdeflate level 12, should that come
// out smaller): the slow, small payload of --best.
builder::Bytes smallestRawDeflate(std::span<const uint8_t> data);

// About what `data` deflates to, from libdeflate's fast level 6: enough to
// tell two encodings of one delta apart at a fiftieth of the cost.
size_t estimateDeflatedSize(std::span<const uint8_t> data);

}  // namespace ql::qlbuild
