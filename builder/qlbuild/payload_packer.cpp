#include "qlbuild/payload_packer.h"

#include <algorithm>

#include "common/integrity_record.h"
#include "qlbuild/build_error.h"
#include "qlbuild/executor.h"
#include "qlbuild/patch_reader.h"
#include "qlbuild/strong_deflate.h"

namespace ql::qlbuild {

// A DOS stub that meets an LZMA payload refuses it as corrupted, so one
// made on purpose is warned about.
uint8_t chosenCodec(const std::string& codec, std::span<const uint8_t> stub,
                    const std::function<void(const std::string&)>& warn) {
  const bool dos = stubKindOf(stub) == StubKind::Dos;
  if (codec.empty()) return dos ? kPayloadCodecDeflate : kPayloadCodecLzma;
  if (codec == "deflate") return kPayloadCodecDeflate;
  if (codec != "lzma") throw BuildError("unknown codec " + codec + " (deflate or lzma)");
  if (dos) warn("the DOS applier decodes raw deflate alone and will refuse this LZMA patch");
  return kPayloadCodecLzma;
}

// Up to this size an LZMA payload is set against raw deflate, and the
// smaller one kept: on a container of a few hundred bytes LZMA's own
// overhead (the range coder's flush, the codec section) can make it the larger, and
// trying both costs next to nothing there. The LZMA applier reads both.
// Up to the same size LZMA also ranks three more literal codings beside
// lc 3 (no literal context, the small deltas of libraries; four bits of
// it, text; two position bits, PE code) and takes the smallest: a few
// tens of bytes on a library's delta of some 2 KB, for milliseconds.
// Raw deflate at its strongest takes about as long as LZMA on such sparse
// streams and comes within a few percent of it, so the two packs run side
// by side.
constexpr size_t kBothCodecsUpTo = 1u << 20;

// Larger containers up to this size are packed with one literal position
// bit too (the tails of a jimage's delta take to it), at the same time on
// the cores that the few parts leave idle, and keep the smaller: up to
// 1.3 % of the payload, for one further packing's CPU time and encoders'
// memory.
constexpr size_t kStrongCodingsUpTo = 8u << 20;
// That further packing is made only where the new tree is at least this
// many times the container: there matching the inputs dwarfs it, while on
// a program of a few MB, whose delta is a large share of it, the packing
// is much of the build's time and sets its peak memory.
constexpr uint64_t kStrongCodingsTreeShare = 16;

// Containers up to this size are packed with LZMA on one thread, each
// encoder after the other (raw deflate still beside them): the encoders'
// tables (liblzma's smallest hash table alone is 256 KiB) take far more
// memory than such a container, and its packs take a millisecond or two
// in all.
constexpr size_t kPackedInTurnUpTo = 64u << 10;

bool strongCodingsPay(size_t containerBytes, uint64_t newTreeBytes) {
  return containerBytes <= newTreeBytes / kStrongCodingsTreeShare;
}

builder::LzmaSettings lzmaSettings(bool best, uint64_t encoderMemory, bool strongCodings) {
  builder::LzmaSettings settings;
  settings.extreme = best;
  settings.otherCodings = {{0, 0, 0}, {4, 0, 0}, {3, 0, 2}};
  settings.codingsUpTo = kBothCodecsUpTo;
  if (strongCodings) {
    settings.strongCodings = {{3, 1, 0}};
    settings.strongCodingsUpTo = kStrongCodingsUpTo;
  }
  settings.encoderMemory = encoderMemory;
  // Parts that take more than one round of threads are spread evenly over
  // the rounds.
  settings.forEach = [](size_t count, size_t most, const std::function<void(size_t)>& work) {
    const size_t atOnce = std::min<size_t>(most, executor().threads());
    executor().forEach(count, static_cast<unsigned>(builder::evenlyPerRound(count, atOnce)), work);
  };
  return settings;
}

builder::PayloadPackerFn payloadPacker(uint8_t codec, bool best, bool smallerOfBoth, uint64_t encoderMemory,
                                       bool strongCodings) {
  builder::PayloadPackerFn deflate = best ? smallestPartedDeflate : strongPartedDeflate;
  if (codec != kPayloadCodecLzma) return deflate;
  const builder::LzmaSettings settings = lzmaSettings(best, encoderMemory, strongCodings);
  return [settings, deflate, smallerOfBoth](std::span<const uint8_t> data) {
    const bool inTurn = data.size() <= kPackedInTurnUpTo;
    builder::LzmaSettings chosen = settings;
    if (inTurn) chosen.forEach = nullptr;
    if (!smallerOfBoth || data.size() > kBothCodecsUpTo) return builder::lzmaPackedPayload(data, chosen);
    builder::PackedPayload lzma, raw;
    executor().forEach(2, 2, [&](size_t k) {
      if (k == 0) {
        lzma = builder::lzmaPackedPayload(data, chosen);
      } else {
        raw = deflate(data);
      }
    });
    // The codec section's bytes count against LZMA.
    const size_t lzmaBytes = lzma.data.size() + kExtensionSectionHeaderSize + kCodecSectionFixedSize +
                             lzma.joins.size() * kInflateRestartSize;
    return raw.data.size() < lzmaBytes ? raw : lzma;
  };
}

}  // namespace ql::qlbuild
