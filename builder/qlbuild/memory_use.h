// The builder's own use of memory, as the system counts it, for the
// stages that size their work by what the build already holds.
#pragma once

#include <cstdint>

namespace ql::qlbuild {

// The process's resident memory now; 0 where the system does not say.
uint64_t residentBytes();

// The most resident memory the process has held so far; 0 where the
// system does not say.
uint64_t peakResidentBytes();

}  // namespace ql::qlbuild
