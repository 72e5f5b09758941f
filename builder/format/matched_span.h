// A stretch of the new version of a file that lines up with the old one:
// what the encoder plans its commands along, and what a finished delta
// hands on as the map of how the file moved.
#pragma once

#include <cstdint>

namespace ql::builder {

// Target bytes [targetStart, targetStart + length) line up with source bytes
// from `sourceStart`. The bytes mostly agree but need not all be equal.
struct MatchedSpan {
  uint32_t targetStart = 0;
  uint32_t sourceStart = 0;
  uint32_t length = 0;
};

}  // namespace ql::builder
