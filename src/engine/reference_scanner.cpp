#include "engine/reference_scanner.h"

#include <cstring>

#include "common/elf_image.h"
#include "common/little_endian.h"
#include "common/mz_image.h"
#include "common/pe_image.h"

namespace ql {
namespace {

// The ranges are ascending, so a binary search finds the last one that
// starts at or before the offset; map.count when there is none. The index
// gives the search its bounds: the ranges that start below the offset's
// bucket start below the offset, those from the next bucket on above it.
[[gnu::noinline]] uint32_t rangeAt(const ReferenceMap& map, uint64_t offset) {
  uint32_t low = 0;
  uint32_t high = map.count;
  if (map.index != nullptr) {
    const uint64_t bucket = offset >> map.bucketShift;
    if (bucket < map.buckets) {
      low = map.index[bucket];
      high = map.index[bucket + 1];
    } else {
      low = map.index[map.buckets];
    }
  }
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    if (map.ranges[middle].start <= offset) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low == 0 ? map.count : low - 1;
}

// --- The section table. ---

using namespace elf_detail;
using namespace pe_detail;

// Takes a section into the table when it is loaded and its file part lies
// inside the file; the first kMaxImageSections count.
void addSection(ImageLayout& layout, uint32_t fileSizeOfImage, const ImageSection& section) {
  if (layout.sectionCount == kMaxImageSections || section.span == 0) return;
  if (section.fileSize > fileSizeOfImage || section.offset > fileSizeOfImage - section.fileSize) return;
  layout.sections[layout.sectionCount++] = section;
  if (section.address < layout.lowestAddress) layout.lowestAddress = section.address;
  if (section.address + section.span > layout.highestAddress) layout.highestAddress = section.address + section.span;
  if (section.code && (layout.lowestCode == 0 || section.address < layout.lowestCode)) {
    layout.lowestCode = section.address;
  }
}

// Reads the first `count` bytes of entry `i` of a table of `entrySize`-byte
// entries at `tableAt`; false when they are not all in the file.
bool readEntry(const ImageReader& reader, uint32_t fileSize, uint64_t tableAt, uint32_t entrySize, uint32_t i,
               uint8_t* entry, uint32_t count) {
  const uint64_t at = tableAt + uint64_t{i} * entrySize;
  return at + count <= fileSize && reader.read(reader.context, static_cast<uint32_t>(at), entry, count);
}

// An ELF header table is read when its entries hold at least the `needed`
// bytes of the fields taken, and are not implausibly large.
bool entriesFit(const ElfTable& table, uint32_t needed) {
  return table.entrySize >= needed && table.entrySize <= 256;
}

// ELF: the loaded sections of the section header table.
void readElfSections(const ImageReader& reader, uint32_t fileSize, const uint8_t* head, bool wide,
                     ImageLayout& layout) {
  const ElfTable table = elfSectionTable(head, wide);
  const uint32_t needed = wide ? 64 : 40;
  if (!entriesFit(table, needed)) return;
  for (uint32_t i = 0; i < table.entries && layout.sectionCount < kMaxImageSections; ++i) {
    uint8_t entry[64];
    if (!readEntry(reader, fileSize, table.at, table.entrySize, i, entry, needed)) return;
    const uint32_t type = littleEndian32(entry + 4);
    const uint64_t flags = wide ? littleEndian64(entry + 8) : littleEndian32(entry + 8);
    if (type == 0 || (flags & kShfAlloc) == 0) continue;
    ImageSection section;
    section.address = wide ? littleEndian64(entry + 0x10) : littleEndian32(entry + 0x0C);
    const uint64_t offset = wide ? littleEndian64(entry + 0x18) : littleEndian32(entry + 0x10);
    section.span = wide ? littleEndian64(entry + 0x20) : littleEndian32(entry + 0x14);
    if (offset > fileSize || section.span > UINT32_MAX) continue;
    section.offset = static_cast<uint32_t>(offset);
    section.fileSize = type == kShtNobits ? 0 : static_cast<uint32_t>(section.span);
    section.code = (flags & kShfExecute) != 0;
    addSection(layout, fileSize, section);
  }
}

// Finds the unwind table that .eh_frame_hdr holds, through the program
// header that names it.
void readElfUnwindTable(const ImageReader& reader, uint32_t fileSize, const uint8_t* head, bool wide,
                        ImageLayout& layout) {
  const ElfTable table = elfProgramTable(head, wide);
  const uint32_t needed = wide ? 56 : 32;
  if (!entriesFit(table, needed)) return;
  for (uint32_t i = 0; i < table.entries; ++i) {
    uint8_t entry[56];
    if (!readEntry(reader, fileSize, table.at, table.entrySize, i, entry, needed)) return;
    if (littleEndian32(entry) != kPtGnuEhFrame) continue;
    const uint64_t offset = wide ? littleEndian64(entry + 8) : littleEndian32(entry + 4);
    const uint64_t address = wide ? littleEndian64(entry + 16) : littleEndian32(entry + 8);
    const uint64_t size = wide ? littleEndian64(entry + 32) : littleEndian32(entry + 16);
    uint8_t header[kEhFrameHdrTableAt];
    if (size < sizeof header || offset > fileSize || size > fileSize - offset ||
        !reader.read(reader.context, static_cast<uint32_t>(offset), header, sizeof header)) {
      return;
    }
    if (header[0] != kEhFrameHdrVersion || header[1] != kDwarfPcRelSdata4 || header[2] != kDwarfUdata4 ||
        header[3] != kDwarfDataRelSdata4) {
      return;
    }
    const uint64_t tableBytes = uint64_t{littleEndian32(header + 8)} * 8;
    const uint64_t room = size - kEhFrameHdrTableAt;
    layout.offsetTable.from = static_cast<uint32_t>(offset + kEhFrameHdrTableAt);
    layout.offsetTable.to = static_cast<uint32_t>(offset + kEhFrameHdrTableAt + (tableBytes < room ? tableBytes : room));
    layout.offsetTable.origin = address;
    const uint64_t frames = address + 4 + static_cast<uint64_t>(static_cast<int64_t>(
                                              static_cast<int32_t>(littleEndian32(header + 4))));
    for (uint32_t k = 0; k < layout.sectionCount; ++k) {
      const ImageSection& section = layout.sections[k];
      if (section.address == frames && section.fileSize != 0 && !section.code) layout.frameSection = k;
    }
    return;
  }
}

void readElfLayout(const ImageReader& reader, uint32_t fileSize, const uint8_t* head, ImageLayout& layout) {
  const uint8_t elfClass = head[4];
  const uint16_t machine = littleEndian16(head + 18);
  if (head[5] != 1) return;  // little-endian only
  if (elfClass == 2 && machine == kMachineX86_64) {
    layout.kind = kExecutableElf64X86_64;
    layout.pointerSize = 8;
  } else if (elfClass == 1 && machine == kMachineX86) {
    layout.kind = kExecutableElf32X86;
    layout.pointerSize = 4;
  } else {
    return;
  }
  readElfSections(reader, fileSize, head, elfClass == 2, layout);
  readElfUnwindTable(reader, fileSize, head, elfClass == 2, layout);
}

// Finds the file bytes of the function table from its relative virtual
// address and size.
void placeFunctionTable(ImageLayout& layout, uint32_t rva, uint32_t size) {
  for (uint32_t i = 0; i < layout.sectionCount; ++i) {
    const ImageSection& section = layout.sections[i];
    const uint64_t address = layout.imageBase + rva;
    if (address < section.address || address - section.address >= section.fileSize) continue;
    const uint64_t within = address - section.address;
    const uint64_t room = section.fileSize - within;
    layout.functionTable.from = static_cast<uint32_t>(section.offset + within);
    layout.functionTable.to = static_cast<uint32_t>(section.offset + within + (size < room ? size : room));
    return;
  }
}

// PE: the section table behind the optional header; addresses include the
// image base, as the pointers in the image do.
void readPeLayout(const ImageReader& reader, uint32_t fileSize, const uint8_t* head, ImageLayout& layout) {
  const uint32_t peAt = littleEndian32(head + kNtHeaderField);
  uint8_t coff[24 + 32];
  if (peAt > fileSize || fileSize - peAt < sizeof coff || !reader.read(reader.context, peAt, coff, sizeof coff)) return;
  if (coff[0] != 'P' || coff[1] != 'E' || coff[2] != 0 || coff[3] != 0) return;
  const uint16_t machine = littleEndian16(coff + 4);
  const uint16_t magic = littleEndian16(coff + 24);
  uint64_t imageBase = 0;
  if (machine == kMachineAmd64 && magic == kMagicPe32Plus) {
    layout.kind = kExecutablePe32Plus;
    layout.pointerSize = 8;
    imageBase = littleEndian64(coff + 24 + 24);
  } else if (machine == kMachineI386 && magic == kMagicPe32) {
    layout.kind = kExecutablePe32;
    layout.pointerSize = 4;
    imageBase = littleEndian32(coff + 24 + 28);
  } else {
    return;
  }
  layout.imageBase = imageBase;
  const uint32_t directoriesAt = peAt + 24 + (layout.kind == kExecutablePe32Plus ? 112 : 96);
  uint8_t exception[8] = {};
  const uint32_t exceptionAt = directoriesAt + 8 * kExceptionDirectory;
  const bool haveException = littleEndian16(coff + 20) >= exceptionAt + 8 - (peAt + 24) &&
                             exceptionAt + 8 <= fileSize && reader.read(reader.context, exceptionAt, exception, 8);
  const uint32_t sections = littleEndian16(coff + 6);
  const uint64_t tableAt = uint64_t{peAt} + 24 + littleEndian16(coff + 20);
  for (uint32_t i = 0; i < sections && layout.sectionCount < kMaxImageSections; ++i) {
    uint8_t entry[kSectionEntrySize];
    if (!readEntry(reader, fileSize, tableAt, kSectionEntrySize, i, entry, sizeof entry)) return;
    const uint32_t virtualSize = littleEndian32(entry + 8);
    const uint32_t rawSize = littleEndian32(entry + 16);
    ImageSection section;
    section.address = imageBase + littleEndian32(entry + 12);
    section.offset = littleEndian32(entry + 20);
    section.fileSize = rawSize < virtualSize || virtualSize == 0 ? rawSize : virtualSize;
    section.span = virtualSize > rawSize ? virtualSize : rawSize;
    const uint32_t characteristics = littleEndian32(entry + 36);
    section.code = (characteristics & kSectionExecute) != 0;
    section.scanned = (characteristics & kSectionDiscardable) == 0;
    if (section.fileSize == 0) section.offset = 0;
    const uint64_t rva = section.address - imageBase;
    if (layout.lowestRva == 0 || rva < layout.lowestRva) layout.lowestRva = rva;
    addSection(layout, fileSize, section);
  }
  if (haveException) placeFunctionTable(layout, littleEndian32(exception), littleEndian32(exception + 4));
}

// The section whose memory holds `address`, or null. `hint` names the
// section found last, which is tried first: the targets of one stretch
// mostly land in one section.
const ImageSection* searchSections(const ImageLayout& layout, uint64_t address, uint32_t& hint);

// The checks that settle most calls, the image's bounds and the hint, are
// inlined into the sweeps; the search behind them is not.
inline const ImageSection* sectionHolding(const ImageLayout& layout, uint64_t address, uint32_t& hint) {
  if (address < layout.lowestAddress || address >= layout.highestAddress) return nullptr;
  if (hint < layout.sectionCount) {
    const ImageSection& hinted = layout.sections[hint];
    if (address >= hinted.address && address - hinted.address < hinted.span) return &hinted;
  }
  return searchSections(layout, address, hint);
}

// The section holding an address inside the image's bounds: by its
// bucket, by the bounds, or through the table.
[[gnu::noinline]] const ImageSection* searchSections(const ImageLayout& layout, uint64_t address, uint32_t& hint) {
  const auto holds = [&](uint32_t i) {
    const ImageSection& section = layout.sections[i];
    return address >= section.address && address - section.address < section.span;
  };
  if (layout.boundCount != 0) {
    const uint8_t direct = layout.bucketHolders[(address - layout.bounds[0]) >> layout.bucketShift];
    if (direct != ImageLayout::kMixedBucket) {
      if (direct == kMaxImageSections) return nullptr;
      hint = direct;
      return &layout.sections[direct];
    }
    // The last bound at or below the address; the halving takes no
    // branch on the data, which would be mispredicted half the time.
    const uint64_t* base = layout.bounds;
    for (uint32_t left = layout.boundCount; left > 1;) {
      const uint32_t half = left / 2;
      base = base[half] <= address ? base + half : base;
      left -= half;
    }
    const uint32_t holder = *base <= address ? layout.holders[base - layout.bounds] : kMaxImageSections;
    if (holder == kMaxImageSections) return nullptr;
    hint = holder;
    return &layout.sections[holder];
  }
  for (uint32_t i = 0; i < layout.sectionCount; ++i) {
    if (holds(i)) {
      hint = i;
      return &layout.sections[i];
    }
  }
  return nullptr;
}

// --- The sweep over code. ---

// One-byte opcodes that take a ModRM operand, and the immediate behind it;
// -1 for an opcode that is not taken. Test (F6, F7) carries an immediate
// only in the forms that its ModRM byte names, which kByModrm marks.
constexpr int kByModrm = 8;

constexpr int immediateOfOneByte(uint8_t opcode) {
  if (opcode < 0x40 && (opcode & 0x07) < 4) return 0;  // add, or, adc, sbb, and, sub, xor, cmp
  switch (opcode) {
    case 0x63: case 0x84: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89: case 0x8A: case 0x8B:
    case 0x8D: case 0xFF: case 0xD1: case 0xD3:
      return 0;
    case 0x80: case 0x83: case 0xC6: case 0x6B: case 0xC1:
      return 1;
    case 0x81: case 0xC7: case 0x69:
      return 4;
    case 0xF6:
      return kByModrm | 1;
    case 0xF7:
      return kByModrm | 4;
    default:
      return -1;
  }
}

// Two-byte opcodes (0F xx) likewise: moves, arithmetic of the vector
// unit, conditional moves, widening moves.
constexpr int immediateOfTwoByte(uint8_t opcode) {
  if (opcode >= 0x40 && opcode <= 0x4F) return 0;
  if (opcode >= 0x51 && opcode <= 0x5F) return 0;
  switch (opcode) {
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: case 0x16: case 0x17: case 0x18:
    case 0x28: case 0x29: case 0x2A: case 0x2C: case 0x2D: case 0x2E: case 0x2F: case 0x6E: case 0x6F:
    case 0x7E: case 0x7F: case 0xAF: case 0xB6: case 0xB7: case 0xBE: case 0xBF: case 0xD6: case 0xD4:
    case 0xDB: case 0xE7: case 0xEB: case 0xEF: case 0xFA: case 0xFB: case 0xFE:
      return 0;
    case 0x70: case 0xBA: case 0xC2: case 0xC6:
      return 1;
    default:
      return -1;
  }
}

// The opcodes' immediates as tables, made when compiling: a lookup takes
// no branch, where the switches' branches on the code's bytes would be
// mispredicted on every other candidate.
struct OpcodeTable {
  int8_t immediate[256];
};

template <typename Rule>
constexpr OpcodeTable tabulate(Rule rule) {
  OpcodeTable table{};
  for (uint32_t opcode = 0; opcode < 256; ++opcode) {
    table.immediate[opcode] = static_cast<int8_t>(rule(static_cast<uint8_t>(opcode)));
  }
  return table;
}

constexpr OpcodeTable kOneByteImmediates = tabulate(immediateOfOneByte);
constexpr OpcodeTable kTwoByteImmediates = tabulate(immediateOfTwoByte);

// The immediate of a one-byte opcode before its ModRM byte.
int immediateBehind(uint8_t opcode, uint8_t modrm) {
  const int immediate = kOneByteImmediates.immediate[opcode];
  if (immediate < kByModrm) return immediate;
  return (modrm & 0x38) < 0x10 ? immediate & ~kByModrm : 0;
}

// An operand the sweep takes at the start of `p`: where its four bytes
// begin and how far past their start the value counts from.
struct CodeOperand {
  uint32_t at = 0;
  uint32_t bias = 0;
  bool branch = false;  // a branch must land in code
};

bool matchBranch(const uint8_t* p, uint32_t left, CodeOperand& operand) {
  if (left >= 5 && (p[0] == 0xE8 || p[0] == 0xE9)) {
    operand = CodeOperand{1, 4, true};
    return true;
  }
  if (left >= 6 && p[0] == 0x0F && (p[1] & 0xF0) == 0x80) {
    operand = CodeOperand{2, 4, true};
    return true;
  }
  return false;
}

// An instruction with a RIP-relative operand: an optional operand-size or
// repeat prefix, an optional REX prefix, an opcode of the tables above, and
// a ModRM byte that names [rip + disp32].
bool matchRipRelative(const uint8_t* p, uint32_t left, CodeOperand& operand) {
  uint32_t k = 0;
  if (left > k && (p[k] == 0x66 || p[k] == 0xF2 || p[k] == 0xF3)) ++k;
  if (left > k && (p[k] & 0xF0) == 0x40) ++k;
  if (left < k + 2) return false;
  int immediate = -1;
  uint32_t modrmAt = 0;
  if (p[k] == 0x0F) {
    if (left < k + 3) return false;
    immediate = kTwoByteImmediates.immediate[p[k + 1]];
    modrmAt = k + 2;
  } else {
    immediate = immediateBehind(p[k], p[k + 1]);
    modrmAt = k + 1;
  }
  if (immediate < 0 || (p[modrmAt] & 0xC7) != 0x05) return false;
  const uint32_t end = modrmAt + 1 + 4 + static_cast<uint32_t>(immediate);
  if (left < end) return false;
  operand = CodeOperand{modrmAt + 1, 4 + static_cast<uint32_t>(immediate), false};
  return true;
}

// The part of one section that a block holds, and where it lies in memory.
struct Stretch {
  const ImageSection* section;
  uint32_t from;  // file offsets, within the block
  uint32_t to;
  uint64_t addressOf(uint32_t offset) const { return section->address + (offset - section->offset); }
};

// A 4-byte relative reference at `place` whose value, read at `p`, counts
// from `origin`.
FoundReference relativeReference(uint32_t place, uint64_t origin, const uint8_t* p) {
  FoundReference reference;
  reference.place = place;
  reference.width = 4;
  reference.relative = true;
  reference.origin = origin;
  reference.target = origin + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(littleEndian32(p))));
  return reference;
}

// The first place of the stretch whose address is a multiple of 4, where
// the sweeps of data take their aligned values from.
uint32_t firstAlignedPlace(const Stretch& stretch) {
  const uint32_t misalignment = static_cast<uint32_t>(stretch.addressOf(stretch.from) % 4);
  return misalignment == 0 ? stretch.from : stretch.from + 4 - misalignment;
}

// The places of a stretch of code that may start an operand the sweep
// takes, sixteen at a time: bit i of the mask stands for p + i. A place is
// kept when it starts a branch (E8, E9, 0F 8x) or, where `rip`, when it is
// an opcode right before a ModRM byte naming [rip + disp32], or the 0F of
// a two-byte opcode before one. An operand that matchRipRelative takes
// from the place of a prefix it takes as well from the place of the opcode
// (or its 0F) behind: the same operand, so the sweep finds the same
// references. Reads p[0] to p[17].
constexpr uint32_t kCandidateSpan = 16;
constexpr uint32_t kCandidateReach = kCandidateSpan + 2;

uint32_t candidatePlaces(const uint8_t* p, bool rip) {
  using Lanes = uint8_t __attribute__((vector_size(kCandidateSpan)));
  const auto from = [p](uint32_t k) {
    Lanes lanes;
    std::memcpy(&lanes, p + k, sizeof lanes);
    return lanes;
  };
  const Lanes first = from(0);
  const Lanes second = from(1);
  const auto escape = first == 0x0F;
  auto kept = ((first & 0xFE) == 0xE8) | (escape & ((second & 0xF0) == 0x80));
  if (rip) {
    const auto namesRip = [](Lanes v) { return (v & 0xC7) == 0x05; };
    kept |= namesRip(second) | (escape & namesRip(from(2)));
  }
  // Each lane is 0 or all ones: the multiply gathers one bit of each of
  // eight lanes into the top byte.
  uint64_t halves[2];
  std::memcpy(halves, &kept, sizeof halves);
  const auto gather = [](uint64_t lanes) {
    return static_cast<uint32_t>(((lanes & 0x8040201008040201ULL) * 0x0101010101010101ULL) >> 56);
  };
  return gather(halves[0]) | (gather(halves[1]) << 8);
}

// Sweeps code from left to right; a taken operand is stepped over whole,
// so no reference is found inside another. While kCandidateReach bytes are
// left, only the places that candidatePlaces keeps are matched.
uint32_t sweepCode(const ImageLayout& layout, const Stretch& stretch, uint32_t blockStart, const uint8_t* bytes,
                   ReferenceVisitor visit, void* context) {
  const bool rip = layout.kind == kExecutableElf64X86_64 || layout.kind == kExecutablePe32Plus;
  uint32_t found = 0;
  uint32_t hint = 0;
  uint32_t spanAt = 0;   // the places the mask stands for
  uint32_t spanEnd = 0;
  uint32_t candidates = 0;
  for (uint32_t at = stretch.from; at < stretch.to;) {
    if (stretch.to - at >= kCandidateReach) {
      if (at >= spanEnd) {
        spanAt = at;
        spanEnd = at + kCandidateSpan;
        candidates = candidatePlaces(bytes + (at - blockStart), rip);
      }
      const uint32_t ahead = candidates >> (at - spanAt);
      if (ahead == 0) {
        at = spanEnd;
        continue;
      }
      at += static_cast<uint32_t>(__builtin_ctz(ahead));
    }
    const uint8_t* p = bytes + (at - blockStart);
    const uint32_t left = stretch.to - at;
    CodeOperand operand;
    const bool matched = matchBranch(p, left, operand) || (rip && matchRipRelative(p, left, operand));
    const uint32_t place = at + operand.at;
    const ImageSection* landing = nullptr;
    FoundReference reference;
    if (matched) {
      reference = relativeReference(place, stretch.addressOf(place) + operand.bias, p + operand.at);
      landing = sectionHolding(layout, reference.target, hint);
    }
    if (landing == nullptr || (operand.branch && !landing->code)) {
      ++at;
      continue;
    }
    visit(context, reference);
    ++found;
    at = place + operand.bias;
  }
  return found;
}

bool insideTable(const OffsetTable& table, uint32_t place) { return place >= table.from && place < table.to; }

// A pointer-sized value at `p` that points into the image, at or above its
// first code.
bool isPointer(const ImageLayout& layout, const uint8_t* p, uint64_t& target, uint32_t& hint) {
  target = layout.pointerSize == 8 ? littleEndian64(p) : littleEndian32(p);
  return layout.lowestCode != 0 && target >= layout.lowestCode && sectionHolding(layout, target, hint) != nullptr;
}

// PE: a 4-byte relative virtual address of a section.
bool isRva(const ImageLayout& layout, const uint8_t* p, uint64_t& target, uint32_t& hint) {
  const uint32_t rva = littleEndian32(p);
  target = layout.imageBase + rva;
  return layout.imageBase != 0 && rva >= layout.lowestRva && sectionHolding(layout, target, hint) != nullptr;
}

// Aligned values of data: pointers, and in PE's function table the
// relative virtual addresses that it consists of. The offset table is left
// to its own sweep.
uint32_t sweepData(const ImageLayout& layout, const Stretch& stretch, uint32_t blockStart, const uint8_t* bytes,
                   ReferenceVisitor visit, void* context) {
  const uint32_t width = layout.pointerSize;  // 4 or 8: alignment is a mask, not a division
  uint32_t found = 0;
  uint32_t hint = 0;
  for (uint32_t at = firstAlignedPlace(stretch); at < stretch.to && stretch.to - at >= 4; at += 4) {
    if (insideTable(layout.offsetTable, at)) continue;
    const uint8_t* p = bytes + (at - blockStart);
    FoundReference reference;
    reference.place = at;
    const bool aligned = (stretch.addressOf(at) & (width - 1)) == 0 && stretch.to - at >= width;
    if (insideTable(layout.functionTable, at)) {
      if (!isRva(layout, p, reference.target, hint)) continue;
      reference.width = 4;
    } else if (aligned && isPointer(layout, p, reference.target, hint)) {
      reference.width = static_cast<uint8_t>(width);
    } else {
      continue;
    }
    visit(context, reference);
    ++found;
    at += reference.width - 4;
  }
  return found;
}

// .eh_frame's 4-byte values that count from their own place and land in
// another section: where each function starts, where its language data
// lies. Lengths and the distances back to an entry's common part land
// inside .eh_frame itself, and are passed over.
uint32_t sweepFrames(const ImageLayout& layout, const Stretch& stretch, uint32_t blockStart, const uint8_t* bytes,
                     ReferenceVisitor visit, void* context) {
  uint32_t found = 0;
  uint32_t hint = 0;
  for (uint32_t at = firstAlignedPlace(stretch); at < stretch.to && stretch.to - at >= 4; at += 4) {
    const FoundReference reference = relativeReference(at, stretch.addressOf(at), bytes + (at - blockStart));
    const ImageSection* landing = sectionHolding(layout, reference.target, hint);
    if (landing == nullptr || landing == stretch.section) continue;
    visit(context, reference);
    ++found;
  }
  return found;
}

// The 4-byte entries of the offset table in the block, each counting from
// the table's origin.
uint32_t sweepTable(const ImageLayout& layout, uint32_t blockStart, uint32_t blockEnd, const uint8_t* bytes,
                    ReferenceVisitor visit, void* context) {
  const OffsetTable& table = layout.offsetTable;
  uint32_t at = table.from > blockStart ? table.from : blockStart;
  const uint32_t to = table.to < blockEnd ? table.to : blockEnd;
  at += (4 - (at - table.from) % 4) % 4;
  uint32_t found = 0;
  uint32_t hint = 0;
  for (; at < to && to - at >= 4; at += 4) {
    const FoundReference reference = relativeReference(at, table.origin, bytes + (at - blockStart));
    if (sectionHolding(layout, reference.target, hint) == nullptr) continue;
    visit(context, reference);
    ++found;
  }
  return found;
}

// What the correction of one block needs while the scan visits it; the
// range found last, where the next lookup is likely to land again.
struct Correction {
  const ImageLayout& layout;
  const ReferenceMap& map;
  uint32_t blockStart;
  uint8_t* bytes;
  uint32_t changed;
  uint32_t lastPlaceRange;
  uint32_t lastTargetRange;
  const CorrectionSink* sink;
};

// The map speaks in image offsets. The range found last for the same kind
// of address is tried first: places follow one another through the block,
// and targets often come back to the same stretch.
inline int32_t shiftOfAddress(const Correction& c, uint64_t address, uint32_t& last) {
  const uint64_t offset = address - c.layout.imageBase;
  const ReferenceMap& map = c.map;
  const uint32_t k = last;
  if (k < map.count && map.ranges[k].start <= offset && (k + 1 == map.count || offset < map.ranges[k + 1].start)) {
    return map.ranges[k].shift;
  }
  last = rangeAt(map, offset);
  return last < map.count ? map.ranges[last].shift : 0;
}

void correctOne(void* context, const FoundReference& reference) {
  Correction& c = *static_cast<Correction*>(context);
  uint8_t* p = c.bytes + (reference.place - c.blockStart);
  const int64_t targetShift = shiftOfAddress(c, reference.target, c.lastTargetRange);
  const int64_t delta =
      reference.relative ? targetShift - shiftOfAddress(c, reference.origin, c.lastPlaceRange) : targetShift;
  if (delta == 0) return;
  ++c.changed;
  if (c.sink != nullptr) c.sink->changed(c.sink->context, reference.place, reference.width, delta);
  if (reference.width == 8) {
    putLittleEndian64(p, littleEndian64(p) + static_cast<uint64_t>(delta));
  } else {
    putLittleEndian32(p, littleEndian32(p) + static_cast<uint32_t>(static_cast<uint64_t>(delta)));
  }
}

// Fills the buckets of the bounds' span; there is at least one bound
// above the lowest, where the highest section ends.
void bucketSections(ImageLayout& layout) {
  const uint64_t low = layout.bounds[0];
  const uint64_t span = layout.bounds[layout.boundCount - 1] - low;
  uint32_t shift = 0;
  while ((span >> shift) >= ImageLayout::kSectionBuckets) ++shift;
  layout.bucketShift = shift;
  uint32_t k = 0;  // the stretch that holds the bucket's first address
  for (uint32_t bucket = 0; bucket < ImageLayout::kSectionBuckets; ++bucket) {
    const uint64_t from = low + (uint64_t{bucket} << shift);
    const uint64_t width = (uint64_t{1} << shift) - 1;
    const uint64_t last = from > UINT64_MAX - width ? UINT64_MAX : from + width;
    while (k + 1 < layout.boundCount && layout.bounds[k + 1] <= from) ++k;
    const bool mixed = k + 1 < layout.boundCount && layout.bounds[k + 1] <= last;
    layout.bucketHolders[bucket] = mixed ? ImageLayout::kMixedBucket : layout.holders[k];
  }
}

// Between two neighbouring bounds no section starts or ends, so the first
// section holding the lower one holds the whole stretch.
void boundSections(ImageLayout& layout) {
  uint32_t count = 0;
  const auto add = [&](uint64_t bound) {
    uint32_t at = count;
    while (at > 0 && layout.bounds[at - 1] > bound) --at;
    if (at > 0 && layout.bounds[at - 1] == bound) return;
    for (uint32_t k = count; k > at; --k) layout.bounds[k] = layout.bounds[k - 1];
    layout.bounds[at] = bound;
    ++count;
  };
  for (uint32_t i = 0; i < layout.sectionCount; ++i) {
    const ImageSection& section = layout.sections[i];
    if (section.address + section.span < section.address) return;
    add(section.address);
    add(section.address + section.span);
  }
  for (uint32_t k = 0; k < count; ++k) {
    layout.holders[k] = static_cast<uint8_t>(kMaxImageSections);
    for (uint32_t i = 0; i < layout.sectionCount; ++i) {
      const ImageSection& section = layout.sections[i];
      if (layout.bounds[k] >= section.address && layout.bounds[k] - section.address < section.span) {
        layout.holders[k] = static_cast<uint8_t>(i);
        break;
      }
    }
  }
  if (count == 0) return;
  layout.boundCount = count;
  bucketSections(layout);
}

}  // namespace

// Run once a step, so built for size where the sweeps are built for speed.
[[gnu::cold]] void readImageLayout(const ImageReader& reader, uint32_t fileSize, ImageLayout& layout) {
  layout = ImageLayout{};
  uint8_t head[64];
  if (fileSize < sizeof head || !reader.read(reader.context, 0, head, sizeof head)) return;
  if (isElfImage(head, sizeof head)) {
    readElfLayout(reader, fileSize, head, layout);
  } else if (isMzImage(head, sizeof head)) {
    readPeLayout(reader, fileSize, head, layout);
  }
  boundSections(layout);
}

uint64_t imageSpan(const ImageLayout& layout) {
  uint64_t end = 0;
  for (uint32_t i = 0; i < layout.sectionCount; ++i) {
    const ImageSection& section = layout.sections[i];
    if (section.address + section.span > end) end = section.address + section.span;
  }
  return end > layout.imageBase ? end - layout.imageBase : 0;
}

const ImageSection* sectionAtOffset(const ImageLayout& layout, uint32_t offset) {
  for (uint32_t i = 0; i < layout.sectionCount; ++i) {
    const ImageSection& section = layout.sections[i];
    if (offset >= section.offset && offset - section.offset < section.fileSize) return &section;
  }
  return nullptr;
}

void indexMap(ReferenceMap& map, uint16_t* index, uint32_t buckets) {
  map.index = nullptr;
  if (map.count == 0 || map.count > UINT16_MAX || buckets == 0) return;
  uint32_t shift = 0;
  while ((map.ranges[map.count - 1].start >> shift) >= buckets) ++shift;
  uint32_t below = 0;
  for (uint32_t bucket = 0; bucket <= buckets; ++bucket) {
    const uint64_t from = uint64_t{bucket} << shift;
    while (below < map.count && map.ranges[below].start < from) ++below;
    index[bucket] = static_cast<uint16_t>(below);
  }
  map.index = index;
  map.buckets = buckets;
  map.bucketShift = shift;
}

int32_t shiftAt(const ReferenceMap& map, uint64_t offset) {
  const uint32_t k = rangeAt(map, offset);
  return k < map.count ? map.ranges[k].shift : 0;
}

// Sections are visited in table order; each one's part of the block is
// swept on its own, so a reference never spans two sections.
uint32_t scanBlock(const ImageLayout& layout, uint32_t start, const uint8_t* bytes, uint32_t count,
                   ReferenceVisitor visit, void* context) {
  if (layout.kind == 0 || count == 0) return 0;
  const uint64_t end = uint64_t{start} + count;
  uint32_t found = 0;
  for (uint32_t i = 0; i < layout.sectionCount; ++i) {
    const ImageSection& section = layout.sections[i];
    const uint64_t from = section.offset > start ? section.offset : start;
    const uint64_t sectionEnd = uint64_t{section.offset} + section.fileSize;
    const uint64_t to = sectionEnd < end ? sectionEnd : end;
    if (section.fileSize == 0 || !section.scanned || from >= to) continue;
    const Stretch stretch{&section, static_cast<uint32_t>(from), static_cast<uint32_t>(to)};
    if (section.code) {
      found += sweepCode(layout, stretch, start, bytes, visit, context);
    } else if (i == layout.frameSection) {
      found += sweepFrames(layout, stretch, start, bytes, visit, context);
    } else {
      found += sweepData(layout, stretch, start, bytes, visit, context);
    }
  }
  if (layout.offsetTable.to > start && layout.offsetTable.from < end) {
    found += sweepTable(layout, start, static_cast<uint32_t>(end), bytes, visit, context);
  }
  return found;
}

// Each reference is rewritten as soon as it is found: the sweeps only look
// ahead of the last reference they took, so they never read a rewritten
// byte.
uint32_t correctBlock(const ImageLayout& layout, const ReferenceMap& map, uint32_t start, uint8_t* bytes,
                      uint32_t count, const CorrectionSink* sink) {
  Correction correction{layout, map, start, bytes, 0, map.count, map.count, sink};
  scanBlock(layout, start, bytes, count, correctOne, &correction);
  return correction.changed;
}

}  // namespace ql
