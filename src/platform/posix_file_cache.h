// Read-ahead and write-behind for the POSIX file services.
//
// The applier moves its data in chunks of kBulkChunkSize bytes and fetches
// the delta streams a tail or an insert chunk at a time, with a seek before
// each reference read; a system call for each would dominate a rebuild.
// This layer sits between PosixPlatform's file services and the host: it
// keeps one 64 KiB window per open file and serves reads, seeks, positions
// and sizes from it, so the host sees few and large transfers. What callers
// see does not change:
//
// - Reads deliver the same bytes and the same counts: a window is filled
//   from the logical position and a read is served from it only as far as
//   the file held those bytes when the window was filled; a fill that fails
//   is retried as the plain read the caller asked for, so failures come back
//   from the same call as without the cache.
// - Writes past a file's first 64 KiB are held back, and only while disk
//   space is known to be there for
//   them: before a write is buffered, space up to a point beyond it is
//   reserved with fallocate (keeping the file's size), so the later flush
//   cannot run out of space. Where space cannot be reserved, the write goes
//   straight through and fails or succeeds as an unbuffered write does. Reservations
//   beyond the end are given back before the file is stamped, synced or
//   closed.
// - Files that are going to be synced have their bytes sent to the disk
//   (sync_file_range, without waiting) every few megabytes as they are
//   written, which only moves the disk's work earlier.
// - Everything held back is flushed before the file's time stamp is set,
//   before it is synced and closed, and before any read that needs it.
//
// - A read-only file larger than its window is mapped as well, and reads,
//   views and the one-call inflate take its bytes from the mapping. A file
//   that another program shortens under the mapping would kill the process
//   with SIGBUS on the next read of a vanished page; a guard puts zero pages
//   in its place instead, the read is done again the plain way, and the
//   mapping is dropped (useMapping's Spoiled).
//
// Only files opened through PosixPlatform are cached, at most kCachedFiles
// at a time; further files work uncached. The windows are static and take
// nothing from the heap; the mappings take address space, no memory of
// their own.
#pragma once

#include <cstdint>

namespace ql::posix_cache {

inline constexpr int kCachedFiles = 12;
inline constexpr uint32_t kWindowSize = 64 * 1024;

// Starts caching a just-opened host handle; `writable` for files opened for
// reading and writing, `writeBackEarly` for written files that will be
// synced (their bytes go to the disk while they are written).
void attach(int handle, bool writable, bool writeBackEarly = false);
// Starts caching `handle`, a second descriptor of an open file, as a
// read-only view of that file's bytes [start, start + length) (see
// Platform::openSlice). False when no cache is free.
bool attachSlice(int handle, int64_t start, uint32_t length);
// Flushes and stops caching; the handle is still open afterwards. Returns
// false when held-back bytes could not be written.
bool detach(int handle);
// Writes out what is held back and gives back reserved space (before a time
// stamp or a sync).
bool flush(int handle);

// How a use of a file's mapping went.
enum class MappedUse : uint8_t { NotMapped, Used, Spoiled };
// Hands `use` the bytes [start, start + length) of a read-only file that is
// mapped, under the guard that reads return through: a SIGBUS of a file cut
// under the mapping puts zero pages in its place, and the answer is Spoiled
// (the mapping is gone then; later reads go the plain way). NotMapped when
// no mapping covers the bytes; `use` did not run then.
MappedUse useMapping(int handle, int64_t start, int64_t length,
                     void (*use)(const uint8_t* bytes, void* context), void* context);
// The file was written behind the cache (through a mapping of its own)
// after a flush: nothing it held stays, and the caller's position becomes
// `position`.
void changedBehind(int handle, int64_t position);

// Reads at `offset` past the cache, leaving the descriptor's position as
// it is (pread), so that another thread may read a file the cache holds:
// the bytes read, fewer only at the end of the file, or -1.
int32_t hostReadAt(int handle, void* buffer, uint32_t count, int64_t offset);

// The file services, with the contracts of Platform's.
int32_t read(int handle, void* buffer, uint32_t count);
int32_t write(int handle, const void* buffer, uint32_t count);
bool seek(int handle, int64_t position);
int64_t size(int handle);
int64_t position(int handle);
// Starts the bytes at `position` of a mapped file on their way into the
// processor's cache; nothing else happens, and nothing can fail.
void prefetch(int handle, int64_t position);

}  // namespace ql::posix_cache
