// The code filter of a step's literal inserts: what an executable's new
// code looks like in the insert stream, and how the applier gets it back.
//
// Code that matches nothing in the old file reaches the delta as literal
// insert chunks. Every call, jump and RIP-relative operand in it holds a
// distance from its own place, so calls to one function from a hundred
// places are a hundred different numbers, and the payload's LZMA finds no
// repeats in them. The filter stores each such operand as the place it
// points to, taken as an offset in the new file, so those calls become the
// same bytes. A step carries the filter only where that packs smaller
// (common/reference_transform.h).
//
// The unit is one literal chunk, which the decoder reads whole: an operand
// is converted only when its opcode and all four of its bytes lie in the
// chunk, so nothing carries from one chunk to the next and the filter
// needs neither state nor memory. An operand is converted only when its
// top byte is 0x00 or 0xFF (a distance of under 16 MiB either way, as in
// real code); the converted value keeps that property, so the applier can
// tell which operands to undo from the converted bytes alone, and each
// direction is the exact inverse of the other.
#pragma once

#include <cstdint>

namespace ql {

// Converts the operands of a literal chunk that will lie at `position` in
// the new file (the builder's direction).
void encodeCodeChunk(uint8_t* bytes, uint32_t count, uint32_t position);

// Undoes encodeCodeChunk on the same chunk at the same position.
void decodeCodeChunk(uint8_t* bytes, uint32_t count, uint32_t position);

}  // namespace ql
