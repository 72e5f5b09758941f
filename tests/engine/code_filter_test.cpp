// The code filter of literal insert chunks: which operands it converts,
// to what, and that the applier's direction undoes the builder's exactly
// on any bytes at any place.
#include "engine/code_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/little_endian.h"

namespace ql {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encoded(Bytes bytes, uint32_t position) {
  encodeCodeChunk(bytes.data(), static_cast<uint32_t>(bytes.size()), position);
  return bytes;
}

Bytes decoded(Bytes bytes, uint32_t position) {
  decodeCodeChunk(bytes.data(), static_cast<uint32_t>(bytes.size()), position);
  return bytes;
}

// Bytes with an operand `value` at `at`.
Bytes withOperand(Bytes bytes, size_t at, uint32_t value) {
  putLittleEndian32(bytes.data() + at, value);
  return bytes;
}

TEST(CodeFilter, ConvertsNearOperandsOfCallsJumpsAndRipRelativeInstructionsOnly) {
  const uint32_t position = 0x1000;
  struct Case {
    const char* what;
    Bytes chunk;
    Bytes expected;
  };
  // A call at chunk offset 2 to 0x20 past its end: at 0x1000 + 2 + 5 + 0x20.
  const Bytes call = withOperand({0x90, 0x90, 0xE8, 0, 0, 0, 0, 0x90}, 3, 0x20);
  const Bytes back = withOperand({0xE9, 0, 0, 0, 0, 0x90}, 1, static_cast<uint32_t>(-0x900));
  // mov rax, [rip + 0x40]: REX.W 8B, ModRM 05, disp32.
  const Bytes load = withOperand({0x48, 0x8B, 0x05, 0, 0, 0, 0}, 3, 0x40);
  const Case cases[] = {
      {"a call", call, withOperand(call, 3, 0x1000 + 7 + 0x20)},
      {"a jump backwards", back, withOperand(back, 1, 0x1000 + 5 - 0x900)},
      {"a RIP-relative load", load, withOperand(load, 3, 0x1000 + 7 + 0x40)},
      {"a far call", withOperand({0xE8, 0, 0, 0, 0}, 1, 0x12345678), withOperand({0xE8, 0, 0, 0, 0}, 1, 0x12345678)},
      {"a call cut by the chunk's end", {0x90, 0xE8, 0x20, 0, 0}, {0x90, 0xE8, 0x20, 0, 0}},
      {"a load through a register", withOperand({0x48, 0x8B, 0x45, 0, 0, 0, 0}, 3, 0x40),
       withOperand({0x48, 0x8B, 0x45, 0, 0, 0, 0}, 3, 0x40)},
      {"a conditional jump", withOperand({0x0F, 0x84, 0, 0, 0, 0}, 2, 0x40),
       withOperand({0x0F, 0x84, 0, 0, 0, 0}, 2, 0x40)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.chunk, position), c.expected) << c.what;
    EXPECT_EQ(decoded(c.expected, position), c.chunk) << c.what;
  }
}

// The point of the filter: calls to one function from different places
// read alike.
TEST(CodeFilter, CallsToOneTargetFromTwoPlacesBecomeTheSameBytes) {
  const uint32_t target = 0x5000;
  Bytes chunk(0x60, 0x90);
  chunk[0x10] = 0xE8;
  putLittleEndian32(chunk.data() + 0x11, target - (0x2000 + 0x15));
  chunk[0x40] = 0xE8;
  putLittleEndian32(chunk.data() + 0x41, target - (0x2000 + 0x45));
  const Bytes filtered = encoded(chunk, 0x2000);
  EXPECT_EQ(littleEndian32(filtered.data() + 0x11), target);
  EXPECT_EQ(littleEndian32(filtered.data() + 0x41), target);
}

// Opcode-like bytes everywhere, operands next to one another and crossing
// one another's bytes, near and far, at places that wrap: the applier gets
// back every byte the builder started from, and the builder's direction
// undoes the applier's as well.
TEST(CodeFilter, EachDirectionUndoesTheOtherOnAnyBytesAtAnyPlace) {
  std::mt19937 random(7);
  const uint8_t alphabet[] = {0xE8, 0xE9, 0x48, 0x4C, 0x8B, 0x8D, 0x89, 0x05, 0x0D, 0x00, 0xFF, 0x0F, 0x84, 0x90};
  for (int round = 0; round < 2000; ++round) {
    Bytes chunk(1 + random() % 509);
    for (uint8_t& byte : chunk) {
      byte = random() % 4 == 0 ? static_cast<uint8_t>(random()) : alphabet[random() % sizeof alphabet];
    }
    const uint32_t position = round % 3 == 0 ? 0xFFFFFF00u + random() % 0x100 : static_cast<uint32_t>(random());
    ASSERT_EQ(decoded(encoded(chunk, position), position), chunk) << "round " << round;
    ASSERT_EQ(encoded(decoded(chunk, position), position), chunk) << "round " << round;
  }
}

}  // namespace
}  // namespace ql
