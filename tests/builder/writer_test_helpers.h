// Small byte builders shared by the writer tests.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "format/bytes.h"
#include "format/delta_stream_writer.h"

namespace ql::builder::testhelpers {

// Deterministic noise: incompressible content that never matches by chance,
// yet is the same on every run for a given seed.
inline Bytes noise(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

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
