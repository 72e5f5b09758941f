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
// The buffer of the bulk moves: inflating the payload, copying streams and
// stored files out of the container, checksumming files. Each buffer lives
// on the stack of its loop, which on DOS is what the passes use too.
inline constexpr uint32_t kBulkChunkSize = 1024;
// Whether the container code asks the host to inflate the payload in one
// call (Platform::inflateWhole). The DOS host cannot, and its code segment
// has no room for the call.
inline constexpr bool kAskHostToInflate = false;
#else
inline constexpr size_t kMaxPathLength = 255;
inline constexpr uint32_t kMaxJournalRecords = 65536;
// With room on the stack, a larger buffer lets zlib inflate through its fast
// loop (which needs 258 bytes of output room and more) and a container of
// hundreds of megabytes move in far fewer calls: a 1 KiB buffer cost a
// quarter of the inflate's time on a 62 MB container. It stays below the
// pool's largest transfer (0xFFFF bytes, the DOS limit it keeps on every host).
inline constexpr uint32_t kBulkChunkSize = 32 * 1024;
inline constexpr bool kAskHostToInflate = true;
#endif

}  // namespace ql
