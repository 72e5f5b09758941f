// qlbuild's side of the reference transform: the map it makes of the
// encoder's matches, and a delta planned along alignments found before.
#include "qlbuild/code_transform.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "qlbuild/delta_encoder.h"
#include "qlbuild/delta_verifier.h"
#include "common/little_endian.h"
#include "support/sample_images.h"

namespace ql::qlbuild {
namespace {

using builder::Bytes;
using builder::MatchedSpan;

// Start, length and shift of each range, for comparing maps.
std::vector<std::array<int64_t, 3>> fieldsOf(const std::vector<ReferenceRange>& map) {
  std::vector<std::array<int64_t, 3>> fields;
  for (const ReferenceRange& range : map) fields.push_back({range.start, range.length, range.shift});
  return fields;
}

// The matches become ranges of the old image with their shifts: short ones
// are left out, overlaps clipped, neighbours of one shift joined, and a
// match is cut where a section ends, since what lies between sections has
// no address.
TEST(CodeTransformMap, FollowsTheMatchesInImageOffsets) {
  const Bytes image = testsupport::elfImage(Bytes(0x800, 0x90), Bytes(0x100, 0));
  const std::vector<MatchedSpan> matches = {  // target, source, length
      {0x1010, 0x1000, 0x200},  // code moved 16 bytes on
      {0x1110, 0x1100, 0x200},  // the same shift, overlapping: joined
      {0x1400, 0x1400, 0x20},   // too short to tell
      {0x1480, 0x1500, 0x400},  // runs past the code section's end at 0x1800
      {0x3040, 0x3000, 0x100},  // data, cut where the new data section ends
  };
  const std::vector<std::array<int64_t, 3>> expected = {
      {0x1000, 0x300, 0x10}, {0x1500, 0x300, -0x80}, {0x3000, 0xC0, 0x40}};
  EXPECT_EQ(fieldsOf(mapFromMatches(matches, image, image)), expected);
}

TEST(CodeTransformMap, NoneForFilesThatAreNoExecutables) {
  const Bytes text(0x5000, 'a');
  const Bytes image = testsupport::elfImage(Bytes(0x800, 0x90), Bytes(0x100, 0));
  const std::vector<MatchedSpan> matches = {{0x1000, 0x1000, 0x800}};
  EXPECT_TRUE(mapFromMatches(matches, text, text).empty());
  EXPECT_TRUE(mapFromMatches(matches, image, text).empty());
  EXPECT_EQ(executableKindOf(text), 0);
  EXPECT_EQ(executableKindOf(image), kExecutableElf64X86_64);
}

// A prediction differs from the source it was made of in a few bytes at
// the same places, so the alignments found for the source still hold.
TEST(CodeTransformEncoding, DeltaPlannedAlongEarlierAlignmentsRebuildsTheTarget) {
  std::mt19937 random(3);
  Bytes source(300000);
  for (uint8_t& byte : source) byte = static_cast<uint8_t>(random() % 7);
  Bytes target(source.begin() + 1000, source.end());
  target.insert(target.begin() + 5000, 300, 9);
  for (size_t at = 0; at < target.size(); at += 997) target[at] ^= 1;
  const builder::EncodedDelta first = encodeDelta(source, target);
  ASSERT_FALSE(first.matches.empty());
  Bytes predicted = source;
  for (size_t at = 1000; at < predicted.size(); at += 997) predicted[at] ^= 1;
  EncoderOptions options;
  options.alignments = &first.matches;
  const builder::EncodedDelta again = encodeDelta(predicted, target, options);
  DeltaVerifier verifier;
  EXPECT_EQ(verifier.verify(predicted, again, target), "");
}

// Code with a call every few bytes to somewhere in it; `grown` bytes are
// inserted at 0x800, and every call keeps its callee, so the calls that
// cross the inserted bytes change.
Bytes callingCode(uint32_t grown) {
  constexpr uint32_t kCodeSize = 0x1800, kInsertAt = 0x800;
  std::mt19937 random(5);
  Bytes code(kCodeSize);
  for (uint8_t& byte : code) byte = static_cast<uint8_t>(random() % 16);
  const auto moved = [&](uint32_t at) { return at < kInsertAt ? at : at + grown; };
  std::vector<std::pair<uint32_t, uint32_t>> calls;  // where, whom
  for (uint32_t at = 0; at + 5 <= kCodeSize; at += 9 + random() % 5) {
    calls.emplace_back(at, static_cast<uint32_t>(random() % kCodeSize));
  }
  code.insert(code.begin() + kInsertAt, grown, 0xCC);
  for (const auto& [at, callee] : calls) {
    code[moved(at)] = 0xE8;
    putLittleEndian32(code.data() + moved(at) + 1, moved(callee) - (moved(at) + 5));
  }
  return testsupport::elfImage(code, Bytes(0x100, 1));
}

// The step of a program whose code moved goes through the transform,
// which shrinks it, and rebuilds the new version; without transforms the
// step is the plain delta the encoder makes in one call.
TEST(CodeTransformEncoding, StepOfMovedCodeIsSmallerThroughTheTransform) {
  const Bytes source = callingCode(0), target = callingCode(0x40);
  const EncodedStep plain = encodedStep(source, target, {}, false);
  const EncodedStep asCode = encodedStep(source, target, {}, true);
  EXPECT_FALSE(plain.transform);
  ASSERT_TRUE(asCode.transform);
  EXPECT_GT(asCode.transform->changedReferences, 100u);
  EXPECT_LT(estimatedStepBytes(asCode.delta, 1), estimatedStepBytes(plain.delta, 1));
  const builder::EncodedDelta once = encodeDelta(source, target);
  for (int j = 0; j < kStreamCount; ++j) EXPECT_EQ(plain.delta.streams.stream(j), once.streams.stream(j));
  DeltaVerifier verifier;
  EXPECT_EQ(verifier.verify(source, plain.delta, target), "");
  EXPECT_EQ(verifier.verify(source, asCode.delta, target, &*asCode.transform), "");
}

// A source set aside while the target is encoded against its prediction
// gives the very step a source held throughout gives. The released copy is
// freed, so a read of it on the way is a use after free.
TEST(CodeTransformEncoding, SourceSetAsideGivesTheSameStep) {
  const Bytes source = callingCode(0), target = callingCode(0x40);
  const EncodedStep held = encodedStep(source, target, {}, true);
  Bytes copy = source;
  int released = 0;
  const SourceSetAside aside{[&] {
                               ++released;
                               Bytes().swap(copy);
                             },
                             [&]() -> std::span<const uint8_t> {
                               if (copy.empty()) copy = source;
                               return copy;
                             }};
  const EncodedStep spared = encodedStep(copy, target, {}, true, true, &aside);
  EXPECT_EQ(released, 1);
  ASSERT_TRUE(held.transform);
  ASSERT_TRUE(spared.transform);
  EXPECT_EQ(spared.transform->ranges.size(), held.transform->ranges.size());
  EXPECT_EQ(spared.delta.sourceCrc, held.delta.sourceCrc);
  EXPECT_EQ(spared.delta.sourceSize, held.delta.sourceSize);
  for (int j = 0; j < kStreamCount; ++j) EXPECT_EQ(spared.delta.streams.stream(j), held.delta.streams.stream(j));
}

}  // namespace
}  // namespace ql::qlbuild
