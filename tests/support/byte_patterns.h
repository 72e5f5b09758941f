// Test content in which neighbouring bytes and chunks differ, so that a
// chunk counted twice, skipped or taken from a stale buffer shows in what a
// test compares.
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

}  // namespace ql::testsupport
