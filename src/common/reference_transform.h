// The reference transform of a delta step: the format facts that the
// builder, which writes it, and the applier, which reads its source through
// it, must agree on.
//
// Compiled code is full of references (call and jump displacements,
// RIP-relative operands, pointers in data) whose values change whenever
// the code around them moves, although the instructions stay the same. A
// step that carries a transform decodes its delta against a view of its
// source in which every reference that the scanner (engine/
// reference_scanner.h) finds in the old file holds the value it would have
// if its own place and its target moved as the step's map says. The delta
// itself is an ordinary one; only the bytes it reads from the source
// differ. A wrong guess costs patch bytes, never data: the delta and the
// record's CRC still decide what is written.
//
// The transforms of a patch are one section of the extension block
// (common/integrity_record.h), kind kExtensionReferenceTransforms. It
// holds one entry per step that has a transform, ascending by record index
// and then by candidate index, each:
//
//   0   4  record index, in record order over all roots (End not counted)
//   4   1  candidate index within the record (0 for the first)
//   5   1  executable kind of the step's source (below)
//   6   1  insert filter: 0 none, or kInsertFilterX86 (engine/code_filter.h):
//          the step's literal insert chunks hold their x86 code with its
//          call, jump and RIP-relative operands turned into the places
//          they point to
//   7   1  zero
//   8   4  size of the source the map applies to (the candidate's sourceSize)
//  12   4  size of the version the step makes
//  16   4  span of the new version's image: every image offset (below) of
//          it lies below this
//  20   4  references the transform changes, for listings; not read when
//          patching
//  24   4  N, the number of ranges, 0 to kMaxReferenceRanges; 0 only with
//          a filter, for a step whose map would not pay but whose new code
//          packs smaller filtered
//  28 12N  ranges ascending and apart: start (u32) and length (u32) of a
//          stretch of the old image, and its shift (i32): the stretch lies
//          at start + shift in the new image, inside its span.
//
// Addresses in a map are image offsets: a virtual address less the image
// base (PE's relative virtual addresses; ELF's virtual addresses as they
// are). They, not file offsets, are what references hold, and a PE
// section's place in the file moves differently from its place in memory.
// The shift of an address is that of the range holding it, or of the
// nearest range before it; before the first range it is 0.
#pragma once

#include <cstdint>

namespace ql {

inline constexpr uint8_t kExtensionReferenceTransforms = 4;

// Executable kinds.
inline constexpr uint8_t kExecutableElf64X86_64 = 1;
inline constexpr uint8_t kExecutableElf32X86 = 2;
inline constexpr uint8_t kExecutablePe32 = 3;
inline constexpr uint8_t kExecutablePe32Plus = 4;

// Insert filters.
inline constexpr uint8_t kInsertFilterNone = 0;
inline constexpr uint8_t kInsertFilterX86 = 1;

inline constexpr uint32_t kTransformEntryHeaderSize = 28;
inline constexpr uint32_t kTransformRangeSize = 12;
// The most ranges one step's map may hold; the applier keeps the whole map
// in a fixed table while it decodes the step.
inline constexpr uint32_t kMaxReferenceRanges = 4096;

// The view is made block by block: the scanner looks at each block of this
// many bytes of the source on its own, and takes only references that lie
// wholly inside it, so any block can be corrected without the others.
inline constexpr uint32_t kReferenceBlockSize = 4096;

// One range of a step's map.
struct ReferenceRange {
  uint32_t start = 0;
  uint32_t length = 0;
  int32_t shift = 0;
};

}  // namespace ql
