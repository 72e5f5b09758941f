#include "qlbuild/strong_deflate.h"

#include <libdeflate.h>
#include <zopfli/zopfli.h>

#include <cstdlib>

#include <memory>
#include <stdexcept>

namespace ql::qlbuild {

namespace {

// libdeflate wants the whole input at once and an output buffer of its
// bound, which is how the builder holds the container anyway.
builder::Bytes rawDeflateAt(std::span<const uint8_t> data, int level) {
  const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
  if (!compressor) throw std::runtime_error("libdeflate_alloc_compressor failed");
  builder::Bytes out(libdeflate_deflate_compress_bound(compressor.get(), data.size()));
  const size_t produced =
      libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
  if (produced == 0) throw std::runtime_error("libdeflate could not compress the patch");
  out.resize(produced);
  return out;
}

}  // namespace

builder::Bytes strongRawDeflate(std::span<const uint8_t> data) { return rawDeflateAt(data, 12); }

// Zopfli searches many block splits and parses per block where libdeflate
// settles for one; it rarely loses, but nothing forbids it, so the smaller
// of the two is kept.
builder::Bytes smallestRawDeflate(std::span<const uint8_t> data) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  unsigned char* out = nullptr;
  size_t produced = 0;
  ZopfliCompress(&options, ZOPFLI_FORMAT_DEFLATE, data.data(), data.size(), &out, &produced);
  const std::unique_ptr<unsigned char, decltype(&std::free)> owned(out, &std::free);
  builder::Bytes zopfli(out, out + produced);
  builder::Bytes strong = strongRawDeflate(data);
  return zopfli.size() <= strong.size() ? zopfli : strong;
}

size_t estimateDeflatedSize(std::span<const uint8_t> data) { return rawDeflateAt(data, 6).size(); }

}  // namespace ql::qlbuild
