// The payload packed with LZMA (liblzma's raw LZMA1 encoder): the container
// cut into parts that are each a stream of their own, compressed side by
// side, so that the applier can decode them side by side too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "format/bytes.h"
#include "format/payload_writer.h"

namespace ql::builder {

// LZMA's literal context, literal position and position bits.
struct LzmaCoding {
  uint32_t lc = 3;
  uint32_t lp = 0;
  uint32_t pb = 0;
};

struct LzmaSettings {
  // liblzma's preset level (0 to 9), optionally with LZMA_PRESET_EXTREME's
  // slower search.
  uint32_t preset = 9;
  bool extreme = false;
  // Literal context, literal position and position bits; lc + lp at most
  // kLzmaMaxLcPlusLp, which the applier's fixed tables take.
  uint32_t lc = 3;
  uint32_t lp = 0;
  uint32_t pb = 0;
  // The match finder's nice length: the longest, since the difference
  // streams are long runs of zeros.
  uint32_t niceLength = 273;
  // Container bytes per part; the dictionary is no larger than a part. A
  // container of up to `equalPartsUpTo` bytes is cut into parts of equal
  // size, at least `partsWanted` of them where each still gets
  // `smallestPart` bytes, so that a container of a few megabytes is packed
  // (and decoded) side by side too; a larger one into parts of `partSize`,
  // whose longer history finds more in a tree's similar files than equal
  // parts would. The cut depends on the container's size alone. A container
  // of more than kMaxLzmaParts parts gets larger ones, up to the applier's
  // kMaxLzmaPartLength, which every container it takes fits.
  size_t partSize = kMaxLzmaPartLength;
  size_t partsWanted = 4;
  size_t smallestPart = 512u << 10;
  size_t equalPartsUpTo = 32u << 20;
  // Further literal codings (lc, lp, pb) that a container of up to
  // `codingsUpTo` bytes is also packed with by the fastest preset, side by
  // side; it is then packed with the one that came out smallest, the
  // settings' own among equals, by the preset's plain and its extreme
  // search side by side, and the smaller kept (the settings' own search
  // among equals). Small deltas of code pack best with no literal context
  // at all, text and tables with more, PE code with two position bits.
  std::vector<LzmaCoding> otherCodings;
  size_t codingsUpTo = 0;
  // Further literal codings that a container of more than `codingsUpTo`
  // and up to `strongCodingsUpTo` bytes is packed with by the settings'
  // own preset, side by side with its own coding; the smallest whole is
  // kept, the settings' own among equals. The fastest preset does not rank
  // these as the strongest does (two position bits look better to it than
  // they pack), so these trials are real packings; their cost bounds the
  // size they are made up to.
  std::vector<LzmaCoding> strongCodings;
  size_t strongCodingsUpTo = 0;
  // The most memory the encoders of the parts packed at once may take
  // together, by liblzma's own figure for the largest part; one part is
  // always packed, and parts that need several rounds are spread evenly
  // over them. 0: no bound. The parts are the same however many run at
  // once.
  uint64_t encoderMemory = 0;
  // Runs work(k) for every part k below count, at most `most` at once, on
  // whatever threads the caller has; unset: one part after another on the
  // calling thread.
  std::function<void(size_t count, size_t most, const std::function<void(size_t)>& work)> forEach;
};

// The applier takes up to this many parts side by side in one call.
inline constexpr size_t kMaxLzmaParts = 256;

// One raw LZMA1 stream of `data` without the end marker, as LzmaDec
// decodes it given the length of `data`; `properties` receives the 5 property bytes. Throws std::runtime_error
// when liblzma fails.
Bytes lzmaRawStream(std::span<const uint8_t> data, const LzmaSettings& settings,
                    std::array<uint8_t, kLzmaPropertiesSize>& properties);

// The size lzmaRawStream's stream of `data` would have, without keeping it.
size_t lzmaRawSize(std::span<const uint8_t> data, const LzmaSettings& settings);
// The same for the pieces' bytes one after another, without joining them.
size_t lzmaRawSize(std::span<const std::span<const uint8_t>> pieces, const LzmaSettings& settings);

// The memory liblzma's encoder takes for a part of `partLength` bytes with
// these settings.
uint64_t lzmaEncoderMemory(const LzmaSettings& settings, size_t partLength);

// How many parts of `partLength` bytes may be packed at once within the
// settings' encoderMemory: at least one.
size_t lzmaPartsAtOnce(const LzmaSettings& settings, size_t partLength);

// How many of `count` items run at once when at most `atOnce` may: as
// many rounds as that takes, each as full as the others, which takes no
// longer and holds fewer at once.
size_t evenlyPerRound(size_t count, size_t atOnce);

// The whole payload in parts, with their joins and properties.
PackedPayload lzmaPackedPayload(std::span<const uint8_t> data, const LzmaSettings& settings = {});

}  // namespace ql::builder
