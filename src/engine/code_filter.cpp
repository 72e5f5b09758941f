#include "engine/code_filter.h"

#include "common/little_endian.h"

namespace ql {

namespace {

// Operands the filter converts hold distances below 2^24 either way: in
// 25-bit two's complement they are exactly the values whose top byte is
// 0x00 or 0xFF.
constexpr uint32_t kOperandBits = 25;
constexpr uint32_t kOperandMask = (1u << kOperandBits) - 1;
constexpr uint32_t kOperandSign = 1u << (kOperandBits - 1);

bool nearOperand(const uint8_t* operand) { return operand[3] == 0x00 || operand[3] == 0xFF; }

// Sign-extends a 25-bit value, so its top byte is 0x00 or 0xFF again.
uint32_t widened(uint32_t value) {
  value &= kOperandMask;
  return (value & kOperandSign) != 0 ? value | ~kOperandMask : value;
}

// Whether the opcode at `at` takes a 4-byte operand relative to the next
// instruction, and where that operand starts: call and jmp rel32 (E8,
// E9), and the common x86-64 instructions with a RIP-relative memory
// operand (a REX prefix, the opcode, ModRM with mod 00 and r/m 101) that
// load, store, take the address of or compare a global. Conditional
// jumps (0F 8x) are left alone: their targets lie close by, and their
// small distances pack better than the places they reach. The ModRM
// byte is tested before the opcode: REX prefixes are common in x86-64 code
// and RIP-relative operands rare, so most are turned away by one test.
inline uint32_t operandOffset(const uint8_t* bytes, uint32_t at, uint32_t count) {
  const uint8_t opcode = bytes[at];
  if (opcode == 0xE8 || opcode == 0xE9) return 1;
  if ((opcode & 0xF0) != 0x40 || count - at < 3 || (bytes[at + 2] & 0xC7) != 0x05) return 0;
  switch (bytes[at + 1]) {
    case 0x03: case 0x0B: case 0x23: case 0x2B: case 0x33: case 0x39:
    case 0x3B: case 0x63: case 0x85: case 0x89: case 0x8B: case 0x8D:
      return 3;
    default:
      return 0;
  }
}

// Both directions walk the chunk alike: the opcodes, prefixes and ModRM
// bytes are never changed and the top byte of a converted operand stays
// 0x00 or 0xFF. The walk steps over every whole operand it meets, converted
// or not, so no later opcode's operand overlaps the bytes a decision looked
// at: the applier meets the same operands the builder did, whatever the
// conversions ahead did to the bytes. `sign` is +1 to convert and -1 to
// undo.
void filterChunk(uint8_t* bytes, uint32_t count, uint32_t position, uint32_t sign) {
  uint32_t at = 0;
  while (at < count) {
    const uint32_t offset = operandOffset(bytes, at, count);
    if (offset == 0 || count - at < offset + 4) {
      ++at;
      continue;
    }
    uint8_t* operand = bytes + at + offset;
    if (nearOperand(operand)) {
      // The place the operand counts from: the end of the operand, which
      // is the next instruction's for all the opcodes above.
      const uint32_t next = position + at + offset + 4;
      putLittleEndian32(operand, widened(littleEndian32(operand) + sign * next));
    }
    at += offset + 4;
  }
}

}  // namespace

void encodeCodeChunk(uint8_t* bytes, uint32_t count, uint32_t position) { filterChunk(bytes, count, position, 1); }

void decodeCodeChunk(uint8_t* bytes, uint32_t count, uint32_t position) {
  filterChunk(bytes, count, position, static_cast<uint32_t>(-1));
}

}  // namespace ql
