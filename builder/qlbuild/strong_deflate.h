// The payload's compressor: libdeflate at its strongest level, which packs
// the delta streams some 10 to 15 % tighter than zlib's level 9 but
// compresses only a megabyte or two a second, so the container is cut into
// parts compressed side by side and joined into one stream. The output is
// plain raw deflate, so the applier's zlib inflate reads it unchanged;
// libdeflate and zopfli are builder dependencies here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/bytes.h"
#include "format/payload_writer.h"

namespace ql::qlbuild {

// Raw deflate of `data` at libdeflate level 12, made in parts of a few
// megabytes on several threads and joined into one stream. Throws
// std::runtime_error when the compressor cannot be set up.
builder::Bytes strongRawDeflate(std::span<const uint8_t> data);
// The same with the places where its parts meet.
builder::PackedPayload strongPartedDeflate(std::span<const uint8_t> data);

// Raw deflate of `data` by zopfli (or libdeflate level 12, should that come
// out smaller), in parts as above: the slow, small payload of --best.
builder::PackedPayload smallestPartedDeflate(std::span<const uint8_t> data);

// One raw deflate stream of `data` from `compress` run on parts of
// `segmentSize` bytes by `threads` threads: every part but the last loses
// its final flag and ends on a byte boundary with an empty stored block, so
// the parts follow one another as blocks of one stream. Falls back to one
// call over all of `data` if a part comes out in a shape it cannot join.
// `joins`, when given, receives where the parts meet (nothing for a stream
// made in one piece).
builder::Bytes segmentedRawDeflate(std::span<const uint8_t> data, const builder::RawDeflateFn& compress,
                                   size_t segmentSize, unsigned threads,
                                   std::vector<builder::PartJoin>* joins = nullptr);

// About what `data` deflates to, from libdeflate's fast level 6: enough to
// tell two encodings of one delta apart at a fiftieth of the cost. Up to
// 16 KiB it is the payload's own level 12, which is cheap at that size.
size_t estimateDeflatedSize(std::span<const uint8_t> data);

}  // namespace ql::qlbuild
