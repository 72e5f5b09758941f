// The reference scanner: finds, in an old executable alone, the places
// whose values are addresses of the same image, and corrects them for a
// map of how the image's parts moved (common/reference_transform.h).
//
// The builder and the applier run this one code over the same old file, so
// they find exactly the same references. The scan is a sweep with checks,
// not a disassembly: in code sections it takes the rel32 operands of call,
// jmp and jcc that land in code, and on x86-64 the disp32 of RIP-relative
// operands that land in a section of the image; in the other sections it
// takes aligned pointer-sized values that point into the image, ELF's
// unwind tables (.eh_frame_hdr, and .eh_frame's pc-relative values) and
// PE's function table. Each block of
// kReferenceBlockSize bytes is scanned on its own and keeps only the
// references that lie wholly inside it, so a block is corrected from its
// own bytes and the section table alone, with memory that does not grow
// with the file.
//
// Nothing here allocates, throws or calls the host.
#pragma once

#include <cstdint>

#include "common/reference_transform.h"

namespace ql {

// Reads `count` bytes of the old file at `offset`; false when they are not
// all there.
struct ImageReader {
  bool (*read)(void* context, uint32_t offset, uint8_t* buffer, uint32_t count) = nullptr;
  void* context = nullptr;
};

// One section of the image that is loaded into memory.
struct ImageSection {
  uint32_t offset = 0;    // in the file
  uint32_t fileSize = 0;  // bytes in the file (0 for space filled with zeros)
  uint64_t address = 0;   // in memory
  uint64_t span = 0;      // bytes in memory
  bool code = false;
  // False for what the program does not run with: PE's discardable
  // sections (debug data, relocations), which are not scanned.
  bool scanned = true;
};

// Sections past this many are left out of the scan.
inline constexpr uint32_t kMaxImageSections = 48;

// A table of 4-byte values that each count from one address, as ELF's
// .eh_frame_hdr lists where each function starts and where its unwind
// entry lies: entries from `from` to `to` in the file.
struct OffsetTable {
  uint32_t from = 0;
  uint32_t to = 0;
  uint64_t origin = 0;
};

struct ImageLayout {
  uint8_t kind = 0;  // an executable kind, 0 when the file is none we know
  uint8_t pointerSize = 0;
  uint64_t lowestCode = 0;  // pointers below the first code are not taken
  // Every section lies between these addresses: most candidates land
  // outside and are told at once.
  uint64_t lowestAddress = UINT64_MAX;
  uint64_t highestAddress = 0;
  // PE: the image base, which relative virtual addresses count from, and
  // the lowest such address of a section; 0 for ELF.
  uint64_t imageBase = 0;
  uint64_t lowestRva = 0;
  OffsetTable offsetTable;
  // PE's function table (the exception directory): entries of relative
  // virtual addresses, from `from` to `to` in the file.
  OffsetTable functionTable;
  // ELF's .eh_frame, which .eh_frame_hdr names: its entries hold 4-byte
  // values relative to their own place; a section index, or kMaxImageSections.
  uint32_t frameSection = kMaxImageSections;
  uint32_t sectionCount = 0;
  ImageSection sections[kMaxImageSections];
  // The addresses where a section starts or ends, ascending, and for the
  // stretch from each to the next the first section of the table that
  // holds it (kMaxImageSections for none): the section of an address is a
  // binary search away. No bounds (0) where a section reaches past the end
  // of the address space; the table is searched in order then.
  uint32_t boundCount = 0;
  uint64_t bounds[2 * kMaxImageSections];
  uint8_t holders[2 * kMaxImageSections];
  // The span of the bounds cut into kSectionBuckets equal buckets: the
  // holder of each bucket that lies in one stretch, kMixedBucket for the
  // few where a bound falls inside, which take the search.
  static constexpr uint32_t kSectionBuckets = 1024;
  static constexpr uint8_t kMixedBucket = 0xFF;
  uint32_t bucketShift = 0;
  uint8_t bucketHolders[kSectionBuckets];
};

// Tells the file's kind from its headers and reads its section table; the
// kind is 0 when the file is no ELF or PE image for x86 or x86-64.
void readImageLayout(const ImageReader& reader, uint32_t fileSize, ImageLayout& layout);

// How far the image reaches in memory, as an image offset (an address
// less the image base).
uint64_t imageSpan(const ImageLayout& layout);

// The section whose bytes in the file hold `offset`, or null.
const ImageSection* sectionAtOffset(const ImageLayout& layout, uint32_t offset);

// A step's map: ranges ascending and apart. An index (indexMap) may narrow
// each lookup to the ranges that start in one bucket of image offsets:
// entry b counts the ranges that start below the first offset of bucket b.
struct ReferenceMap {
  const ReferenceRange* ranges = nullptr;
  uint32_t count = 0;
  const uint16_t* index = nullptr;  // buckets + 1 entries
  uint32_t buckets = 0;
  uint32_t bucketShift = 0;
};

// Fills `index`, of `buckets` + 1 entries, for the map and names it there;
// buckets are as narrow as the last range's start allows. A map of more
// ranges than an entry counts is left without.
void indexMap(ReferenceMap& map, uint16_t* index, uint32_t buckets);

// How far the map moves the image offset `offset`.
int32_t shiftAt(const ReferenceMap& map, uint64_t offset);

// One reference that the scan found. Its value is `target` less a base:
// `origin` for a relative one (a branch counts from the end of its
// instruction), a fixed base for an absolute one, which moves with the
// target alone.
struct FoundReference {
  uint32_t place = 0;   // file offset of its first byte
  uint8_t width = 0;    // 4 or 8
  bool relative = false;
  uint64_t origin = 0;  // the address a relative value counts from
  uint64_t target = 0;  // the address it names, in the old image
};

using ReferenceVisitor = void (*)(void* context, const FoundReference& reference);

// Finds the references of the block of `count` bytes at file offset
// `start`, a multiple of kReferenceBlockSize, and returns how many there
// were.
uint32_t scanBlock(const ImageLayout& layout, uint32_t start, const uint8_t* bytes, uint32_t count,
                   ReferenceVisitor visit, void* context);

// Told of each reference that a correction changes, in the order they are
// changed: its place (file offset), width, and what was added to its
// value. Adding the same amounts to the same places of the block as read
// gives the corrected block again without a scan.
struct CorrectionSink {
  void (*changed)(void* context, uint32_t place, uint8_t width, int64_t delta) = nullptr;
  void* context = nullptr;
};

// Rewrites every reference of the block, in place, to the value it takes
// when its place and its target move as `map` says, and tells `sink`, when
// given, of each change. Returns how many references changed.
uint32_t correctBlock(const ImageLayout& layout, const ReferenceMap& map, uint32_t start, uint8_t* bytes,
                      uint32_t count, const CorrectionSink* sink = nullptr);

}  // namespace ql
