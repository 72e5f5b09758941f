// Test content: patterns in which neighbouring bytes and chunks differ, so
// that a chunk counted twice, skipped or taken from a stale buffer shows in
// what a test compares, and noise that does not compress.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/scratch_dir.h"

namespace ql::testsupport {

inline Bytes patternBytes(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 7 + 3);
  return bytes;
}

// Deterministic noise: bytes that neither compress nor match by chance, yet
// are the same on every run for a given seed, so that every checksum, copy
// and inflate really works through all of them.
inline Bytes noise(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

}  // namespace ql::testsupport
