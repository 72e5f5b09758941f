// Background fsync for the POSIX file services.
//
// A run syncs every staged file, its journals and every directory that took
// a rename; one after the other on the main thread, those waits would make
// up most of the wall time of a small patch. Here a few worker threads do
// the fsyncs, so that the main thread goes on decoding the next file, and
// the syncs that are under way together share the file system's journal
// commits. The main thread waits for them only where durability is needed
// (Platform::finishSyncs).
//
// - The workers are started on first use, with every signal blocked, so
//   that SIGINT, SIGTERM and SIGHUP still reach the main thread alone.
// - The queue is fixed: when it is full, the caller waits for room.
// - A process that ends with syncs still queued just ends; nothing waits
//   for them.
#pragma once

namespace ql::posix_sync {

// Hands `descriptor` to a worker, which fsyncs and closes it. The caller
// gives up the descriptor in every case. Where no worker can be started,
// the fsync is done at once and its outcome returned; otherwise true.
bool syncLater(int descriptor);

// Waits until every descriptor handed over so far is synced and closed.
// False when any fsync failed since the previous call.
bool finish();

}  // namespace ql::posix_sync
