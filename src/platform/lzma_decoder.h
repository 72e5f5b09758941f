// The LZMA decoder of the POSIX and Windows hosts: the LZMA SDK's LzmaDec
// (Debian's lzma-dev, built from its C source), which decodes the raw LZMA1
// parts that qlbuild writes with liblzma. The DOS host links none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace ql {

class LzmaPayloadDecoder final : public PayloadDecoder {
 public:
  LzmaPayloadDecoder();
  ~LzmaPayloadDecoder();
  LzmaPayloadDecoder(const LzmaPayloadDecoder&) = delete;
  LzmaPayloadDecoder& operator=(const LzmaPayloadDecoder&) = delete;

  bool begin(const uint8_t* properties, uint32_t largestPart) override;
  void startPart(uint32_t outputLength) override;
  DecodeStep decode(const uint8_t* input, uint32_t inputLength, uint32_t& used, uint8_t* output,
                    uint32_t outputRoom, uint32_t& produced) override;
  void end() override;

 private:
  // LzmaDec's CLzmaDec, kept here without its header, whose type names
  // would reach every file that includes the host's platform.
  static constexpr size_t kStateSize = 192;
  alignas(16) unsigned char state_[kStateSize];
  bool allocated_ = false;
  uint32_t partLeft_ = 0;
};

// Decodes one whole part of `inputLength` bytes into `output`, which must
// take exactly `outputLength` bytes, with `properties`; the output itself
// is the dictionary, so the only memory is LzmaDec's probability tables,
// from `arena` (at least kLzmaArenaSize bytes). True when the part decodes
// to exactly that length, ends with its marker and uses all its input.
inline constexpr size_t kLzmaArenaSize = 32 * 1024;
bool decodeLzmaPart(const uint8_t* properties, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                    uint32_t outputLength, void* arena);

}  // namespace ql
