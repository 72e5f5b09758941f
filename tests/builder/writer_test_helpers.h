// Small byte builders shared by the writer tests.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "format/bytes.h"
#include "format/delta_stream_writer.h"
#include "support/byte_patterns.h"

namespace ql::builder::testhelpers {

using testsupport::noise;

// File versions are mostly described as pieces of other versions.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) appendBytes(out, p);
  return out;
}

// A copy of bytes [from, from + count), for building versions and for
// comparing fields of a serialised image.
inline Bytes part(const Bytes& bytes, size_t from, size_t count) {
  return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

// The decoder parameters in the order the tests talk about them.
inline DeltaParams params(uint16_t tailPeriod, uint8_t deltaFlags, uint8_t blockSize) {
  DeltaParams p;
  p.tailPeriod = tailPeriod;
  p.deltaFlags = deltaFlags;
  p.blockSize = blockSize;
  return p;
}

}  // namespace ql::builder::testhelpers
