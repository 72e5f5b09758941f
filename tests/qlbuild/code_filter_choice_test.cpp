// qlbuild's side of the code filter: the writer notes each literal chunk
// it stores at the place it lands in the new file, and a filtered delta
// still decodes to its target through the applier's own decoder.
#include "qlbuild/code_filter_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/little_endian.h"
#include "common/reference_transform.h"
#include "engine/code_filter.h"
#include "format/delta_stream_writer.h"
#include "qlbuild/delta_verifier.h"

namespace ql::qlbuild {
namespace {

using builder::Bytes;
using builder::InsertMode;

// Calls to a handful of targets from every place: new code as the filter
// finds it.
Bytes calls(size_t count, uint32_t firstPosition) {
  Bytes code(count, 0x90);
  for (size_t at = 0; at + 5 <= count; at += 8) {
    code[at] = 0xE8;
    const uint32_t target = 0x4000 + static_cast<uint32_t>(at / 8 % 5) * 0x40;
    putLittleEndian32(code.data() + at + 1, target - (firstPosition + static_cast<uint32_t>(at) + 5));
  }
  return code;
}

// A delta that copies the first `copied` bytes of `source`, then inserts
// `fresh` as literal bytes.
builder::EncodedDelta copyThenInsert(const Bytes& source, uint32_t copied, const Bytes& fresh) {
  builder::DeltaStreamWriter writer(source, {});
  if (copied != 0) writer.copy(0, copied);
  writer.insert(fresh, InsertMode::Literal);
  return writer.finish();
}

TEST(CodeFilterChoice, LiteralChunksAreThoseTheWriterStoredWhereTheyLand) {
  const Bytes source(4000, 0x11);
  builder::DeltaParams params;
  params.tailPeriod = 2;
  params.blockSize = 255;
  struct Case {
    const char* what;
    void (*write)(builder::DeltaStreamWriter&);
    std::vector<builder::LiteralChunk> expected;
  };
  const Case cases[] = {
      {"a long insert, cut into two chunks", [](builder::DeltaStreamWriter& w) {
         w.copy(0, 10, Bytes{1, 2, 3});
         w.insert(Bytes(600, 0xE8), InsertMode::Literal);
       }, {{0, 255, 13}, {255, 345, 268}}},
      {"difference chunks passed over", [](builder::DeltaStreamWriter& w) {
         w.insert(Bytes(20, 0x22), InsertMode::Difference);
         w.insert(Bytes(7, 0xE8), InsertMode::Literal);
       }, {{20, 7, 20}}},
      {"zero commands, tails shared by two copies, and large numbers", [](builder::DeltaStreamWriter& w) {
         w.copy(3000, 300, Bytes{9});
         w.zero();
         w.copy(100, 5);
         w.insert(Bytes(30, 0xE9), InsertMode::Literal);
         w.copy(3500, 400);
         w.insert(Bytes(4, 0xE8), InsertMode::Literal);
       }, {{0, 30, 306}, {30, 4, 736}}},
  };
  for (const Case& c : cases) {
    builder::DeltaStreamWriter writer(source, params);
    c.write(writer);
    const builder::EncodedDelta delta = writer.finish();
    EXPECT_EQ(delta.literalChunks, c.expected) << c.what;
  }
}

// A step of new code: the filter pays, is set on a transform of its own
// (no map), and the applier's decoder rebuilds the target through it.
TEST(CodeFilterChoice, FilteredStepOfNewCodeDecodesToItsTarget) {
  Bytes source(8192, 0x90);
  source[0] = 0x7F;  // not looked at: the kind is given
  Bytes target(source.begin(), source.begin() + 4096);
  const Bytes fresh = calls(20000, 4096);
  target.insert(target.end(), fresh.begin(), fresh.end());
  builder::EncodedDelta delta = copyThenInsert(source, 4096, fresh);
  const Bytes plainInserts = delta.streams.insertBytes;
  std::optional<builder::CandidateTransform> transform;
  chooseCodeFilter(delta, static_cast<uint32_t>(target.size()), kExecutablePe32Plus, transform, 1);
  ASSERT_TRUE(transform.has_value());
  EXPECT_EQ(transform->insertFilter, kInsertFilterX86);
  EXPECT_TRUE(transform->ranges.empty());
  EXPECT_NE(delta.streams.insertBytes, plainInserts);
  DeltaVerifier verifier;
  EXPECT_EQ(verifier.verify(source, delta, target, &*transform), "");
  // Without the filter set, the same streams do not rebuild the target.
  builder::CandidateTransform unset = *transform;
  unset.insertFilter = kInsertFilterNone;
  EXPECT_NE(verifier.verify(source, delta, target, &unset), "");
}

// Data without code keeps its delta and gets no filter.
TEST(CodeFilterChoice, NoFilterWhereItDoesNotPay) {
  const Bytes source(4096, 0x33);
  Bytes fresh(20000);
  for (size_t k = 0; k < fresh.size(); ++k) fresh[k] = static_cast<uint8_t>("text of a table "[k % 16]);
  builder::EncodedDelta delta = copyThenInsert(source, 0, fresh);
  const Bytes before = delta.streams.insertBytes;
  std::optional<builder::CandidateTransform> transform;
  chooseCodeFilter(delta, static_cast<uint32_t>(fresh.size()), kExecutableElf64X86_64, transform, 1);
  EXPECT_FALSE(transform.has_value());
  EXPECT_EQ(delta.streams.insertBytes, before);
}

}  // namespace
}  // namespace ql::qlbuild
