#include "qlbuild/strong_deflate.h"

#include "qlbuild/executor.h"

#include <libdeflate.h>
#include <zlib.h>
#include <zopfli/zopfli.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace ql::qlbuild {

namespace {

using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;

// Setting a compressor up fills tables that cost more than compressing a
// small file's delta, and the encoder asks for an estimate several times per
// file, so each thread keeps one compressor per level.
libdeflate_compressor* compressorAt(int level) {
  thread_local Compressor byLevel[13] = {
      {nullptr, &libdeflate_free_compressor}, {nullptr, &libdeflate_free_compressor},
      {nullptr, &libdeflate_free_compressor}, {nullptr, &libdeflate_free_compressor},
      {nullptr, &libdeflate_free_compressor}, {nullptr, &libdeflate_free_compressor},
      {nullptr, &libdeflate_free_compressor}, {nullptr, &libdeflate_free_compressor},
      {nullptr, &libdeflate_free_compressor}, {nullptr, &libdeflate_free_compressor},
      {nullptr, &libdeflate_free_compressor}, {nullptr, &libdeflate_free_compressor},
      {nullptr, &libdeflate_free_compressor}};
  Compressor& compressor = byLevel[level];
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(level));
  if (!compressor) throw std::runtime_error("libdeflate_alloc_compressor failed");
  return compressor.get();
}

// libdeflate wants the whole input at once and an output buffer of its
// bound, which is how the builder holds the container anyway.
builder::Bytes rawDeflateAt(std::span<const uint8_t> data, int level) {
  libdeflate_compressor* compressor = compressorAt(level);
  builder::Bytes out(libdeflate_deflate_compress_bound(compressor, data.size()));
  const size_t produced =
      libdeflate_deflate_compress(compressor, data.data(), data.size(), out.data(), out.size());
  if (produced == 0) throw std::runtime_error("libdeflate could not compress the patch");
  out.resize(produced);
  out.shrink_to_fit();
  return out;
}

// Zopfli searches many block splits and parses per block where libdeflate
// settles for one; it rarely loses, but nothing forbids it, so the smaller
// of the two is kept.
builder::Bytes zopfliOrStrong(std::span<const uint8_t> data) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  unsigned char* out = nullptr;
  size_t produced = 0;
  ZopfliCompress(&options, ZOPFLI_FORMAT_DEFLATE, data.data(), data.size(), &out, &produced);
  const std::unique_ptr<unsigned char, decltype(&std::free)> owned(out, &std::free);
  builder::Bytes strong = rawDeflateAt(data, 12);
  if (strong.size() <= produced) return strong;
  return builder::Bytes(out, out + produced);
}

// Where the last block of a complete raw deflate stream starts and where the
// stream's bits end, as bit offsets; found by inflating it block by block.
struct StreamShape {
  uint64_t lastBlockBit = 0;
  uint64_t endBit = 0;
};

std::optional<StreamShape> shapeOf(std::span<const uint8_t> stream, size_t inflatedSize) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::vector<uint8_t> sink(std::min<size_t>(inflatedSize + 1, size_t{1} << 20));
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  StreamShape shape;
  uint64_t blockStart = 0;
  bool sawEnd = false;
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    status = inflate(&z, Z_BLOCK);
    // The bit position is the bytes taken less the bits still held.
    const uint64_t at = uint64_t{z.total_in} * 8 - static_cast<uint64_t>(z.data_type & 63);
    if (status == Z_OK && (z.data_type & 128) != 0) {
      if ((z.data_type & 64) == 0) {
        blockStart = at;  // behind a block that was not the last
      } else {
        // Right behind the last block, before inflate skips its padding.
        shape.lastBlockBit = blockStart;
        shape.endBit = at;
        sawEnd = true;
      }
    }
  }
  const bool whole = sawEnd && status == Z_STREAM_END && z.total_out == inflatedSize && z.total_in == stream.size();
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return shape;
}

// Turns a complete stream into one that goes on: its last block loses the
// final flag, and an empty stored block behind it brings the stream to a
// byte boundary, where the next part's blocks can start. False when the
// stream is not shaped as expected.
bool makeContinuable(builder::Bytes& stream, size_t inflatedSize) {
  const std::optional<StreamShape> shape = shapeOf(stream, inflatedSize);
  if (!shape || shape->lastBlockBit >= shape->endBit || shape->endBit > stream.size() * 8 ||
      stream.size() * 8 - shape->endBit > 7) {
    return false;
  }
  stream[shape->lastBlockBit / 8] &= static_cast<uint8_t>(~(1u << (shape->lastBlockBit % 8)));
  // The stored block's three header bits are 0 (not final, type 0); the
  // padding behind the last block is zero bits already, so only a byte of
  // them is added where fewer than three are left.
  if (stream.size() * 8 - shape->endBit < 3) stream.push_back(0);
  for (uint8_t byte : {0x00, 0x00, 0xFF, 0xFF}) stream.push_back(byte);
  return true;
}

}  // namespace

builder::Bytes segmentedRawDeflate(std::span<const uint8_t> data, const builder::RawDeflateFn& compress,
                                   size_t segmentSize, unsigned threads, std::vector<builder::PartJoin>* joins) {
  if (joins != nullptr) joins->clear();
  if (segmentSize == 0 || data.size() <= segmentSize) return compress(data);
  const size_t count = (data.size() + segmentSize - 1) / segmentSize;
  const auto segment = [&](size_t k) {
    return data.subspan(k * segmentSize, std::min(segmentSize, data.size() - k * segmentSize));
  };
  std::vector<builder::Bytes> parts(count);
  std::atomic<bool> failed{false};
  forEachParallel(count, threads, [&](size_t k) {
    if (failed) return;
    try {
      parts[k] = compress(segment(k));
      if (k + 1 < count && !makeContinuable(parts[k], segment(k).size())) failed = true;
    } catch (...) {
      failed = true;
    }
  });
  // A part that cannot be joined leaves the one-piece stream, which is never
  // wrong, only slower to make.
  if (failed) return compress(data);
  size_t total = 0;
  for (const builder::Bytes& part : parts) total += part.size();
  builder::Bytes out;
  out.reserve(total);
  for (size_t k = 0; k < count; ++k) {
    if (k > 0 && joins != nullptr) {
      joins->push_back({static_cast<uint32_t>(out.size()), static_cast<uint32_t>(k * segmentSize)});
    }
    out.insert(out.end(), parts[k].begin(), parts[k].end());
    builder::Bytes().swap(parts[k]);
  }
  return out;
}

namespace {

// Each part starts without the 32 KiB of history that deflate could have
// matched against, which costs a few hundred bytes per part at most (on the
// corpus, 0.05 % with parts of 4 MiB); four parts or more per container
// keep the threads busy, and parts of up to 16 MiB keep their number small.
size_t segmentSizeFor(size_t size) {
  constexpr size_t kSmallest = 512u << 10;
  constexpr size_t kLargest = 16u << 20;
  return std::clamp(size / 4, kSmallest, kLargest);
}

unsigned compressionThreads() { return executor().threads(); }

builder::Bytes strongWhole(std::span<const uint8_t> data) { return rawDeflateAt(data, 12); }

}  // namespace

builder::Bytes strongRawDeflate(std::span<const uint8_t> data) { return strongPartedDeflate(data).data; }

builder::PackedPayload strongPartedDeflate(std::span<const uint8_t> data) {
  builder::PackedPayload out;
  out.data = segmentedRawDeflate(data, strongWhole, segmentSizeFor(data.size()), compressionThreads(), &out.joins);
  return out;
}

builder::PackedPayload smallestPartedDeflate(std::span<const uint8_t> data) {
  builder::PackedPayload out;
  out.data = segmentedRawDeflate(data, zopfliOrStrong, segmentSizeFor(data.size()), compressionThreads(), &out.joins);
  return out;
}

namespace {

// Up to this size the estimate deflates as strongly as the payload itself:
// on small deltas levels 6 and 12 often rank two plans the other way round,
// which cost the many-file time-zone pairs over 2 %, and there level 12
// takes next to no time.
constexpr size_t kStrongEstimateUpTo = 16u << 10;

}  // namespace

size_t estimateDeflatedSize(std::span<const uint8_t> data) {
  return rawDeflateAt(data, data.size() <= kStrongEstimateUpTo ? 12 : 6).size();
}

}  // namespace ql::qlbuild
