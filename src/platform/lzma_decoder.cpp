#include "platform/lzma_decoder.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/little_endian.h"

extern "C" {
#include "LzmaDec.h"
}

namespace ql {
namespace {

static_assert(sizeof(CLzmaDec) <= 192, "LzmaPayloadDecoder::kStateSize is too small for CLzmaDec");
static_assert(LZMA_PROPS_SIZE == kLzmaPropertiesSize);

CLzmaDec& stateOf(unsigned char* bytes) { return *std::launder(reinterpret_cast<CLzmaDec*>(bytes)); }

// The buffered decoder's dictionary and tables come from the C library:
// the host may allocate, and how much depends on the patch.
void* allocateFromHeap(void*, size_t size) { return std::malloc(size); }
void freeToHeap(void*, void* address) { std::free(address); }
ISzAlloc gHeap = {allocateFromHeap, freeToHeap};

// Properties the decoder takes: a first byte that names lc, lp and pb, with
// lc + lp small enough for the fixed tables of decodeLzmaPart.
bool usableProperties(const uint8_t* properties) {
  unsigned d = properties[0];
  if (d >= 9 * 5 * 5) return false;
  const unsigned lc = d % 9;
  d /= 9;
  const unsigned lp = d % 5;
  return lc + lp <= kLzmaMaxLcPlusLp;
}

// A part ends where its output does; liblzma closes every part with the end
// marker, and a range coder that stops at zero right there (which LzmaDec
// reports as maybe finished) is as good an end: the container's CRC
// decides in either case.
bool endedAtLength(ELzmaStatus status) {
  return status == LZMA_STATUS_FINISHED_WITH_MARK || status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK;
}

// The one-call decoder's tables, from the caller's arena.
struct ArenaAllocator {
  ISzAlloc base;
  void* arena;
  bool taken;
};

void* allocateFromArena(void* self, size_t size) {
  ArenaAllocator& allocator = *static_cast<ArenaAllocator*>(self);
  if (allocator.taken || size > kLzmaArenaSize) return nullptr;
  allocator.taken = true;
  return allocator.arena;
}

void freeToArena(void* self, void* address) {
  ArenaAllocator& allocator = *static_cast<ArenaAllocator*>(self);
  if (address == allocator.arena) allocator.taken = false;
}

}  // namespace

LzmaPayloadDecoder::LzmaPayloadDecoder() {
  CLzmaDec& state = *new (state_) CLzmaDec;
  LzmaDec_Construct(&state);
}

LzmaPayloadDecoder::~LzmaPayloadDecoder() { end(); }

// The dictionary need be no larger than the largest part: no match reaches
// back before the start of its part. So a patch made with a 64 MiB
// dictionary costs no more than its parts here.
bool LzmaPayloadDecoder::begin(const uint8_t* properties, uint32_t largestPart) {
  end();
  if (!usableProperties(properties) || largestPart > kMaxLzmaPartLength) return false;
  uint8_t bounded[LZMA_PROPS_SIZE];
  std::memcpy(bounded, properties, sizeof bounded);
  uint32_t dictionary = littleEndian32(properties + 1);
  const uint32_t needed = largestPart < 4096 ? 4096 : largestPart;
  if (dictionary > needed) dictionary = needed;
  putLittleEndian32(bounded + 1, dictionary);
  if (LzmaDec_Allocate(&stateOf(state_), bounded, LZMA_PROPS_SIZE, &gHeap) != SZ_OK) return false;
  allocated_ = true;
  return true;
}

void LzmaPayloadDecoder::startPart(uint32_t outputLength) {
  LzmaDec_Init(&stateOf(state_));
  partLeft_ = outputLength;
}

// The finish mode asks for the stream's end exactly where the part's
// output ends, so that a stream that goes on past it is damage.
DecodeStep LzmaPayloadDecoder::decode(const uint8_t* input, uint32_t inputLength, uint32_t& used,
                                      uint8_t* output, uint32_t outputRoom, uint32_t& produced) {
  const uint32_t room = outputRoom < partLeft_ ? outputRoom : partLeft_;
  SizeT outLength = room;
  SizeT inLength = inputLength;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  const SRes result = LzmaDec_DecodeToBuf(&stateOf(state_), output, &outLength, input, &inLength,
                                          room == partLeft_ ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
  used = static_cast<uint32_t>(inLength);
  produced = static_cast<uint32_t>(outLength);
  partLeft_ -= produced;
  if (result != SZ_OK) return DecodeStep::Damaged;
  if (partLeft_ == 0) {
    if (endedAtLength(status)) return DecodeStep::PartEnded;
    // The end marker's bytes are still to come.
    return status == LZMA_STATUS_NEEDS_MORE_INPUT ? DecodeStep::More : DecodeStep::Damaged;
  }
  return status == LZMA_STATUS_FINISHED_WITH_MARK ? DecodeStep::Damaged : DecodeStep::More;
}

void LzmaPayloadDecoder::end() {
  if (allocated_) LzmaDec_Free(&stateOf(state_), &gHeap);
  allocated_ = false;
}

bool decodeLzmaPart(const uint8_t* properties, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                    uint32_t outputLength, void* arena) {
  if (!usableProperties(properties)) return false;
  ArenaAllocator allocator{{allocateFromArena, freeToArena}, arena, false};
  SizeT outLength = outputLength;
  SizeT inLength = inputLength;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  const SRes result = LzmaDecode(output, &outLength, input, &inLength, properties, LZMA_PROPS_SIZE,
                                 LZMA_FINISH_END, &status, &allocator.base);
  return result == SZ_OK && outLength == outputLength && endedAtLength(status);
}

}  // namespace ql
