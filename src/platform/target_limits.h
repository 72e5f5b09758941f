// Limits that depend on the machine the applier is built for. The DOS build
// (QL_DOS) keeps everything in one 64 KB data segment, where DOS itself
// takes paths of at most 127 characters; other hosts take the full string.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ql {

#if defined(QL_DOS)
// The longest path, in characters, that the file services accept.
inline constexpr size_t kMaxPathLength = 127;
// Records one patch may hold in the rollback journal and the staged table
// (one bit each per table). The apply pass checks the limit before it moves
// anything, so a larger patch fails with nothing changed.
inline constexpr uint32_t kMaxJournalRecords = 8192;
#else
inline constexpr size_t kMaxPathLength = 255;
inline constexpr uint32_t kMaxJournalRecords = 65536;
#endif

}  // namespace ql
