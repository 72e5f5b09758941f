#include "platform/posix_file_cache.h"

#include "platform/posix_sync_workers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ql::posix_cache {
namespace {

// Space is reserved up to this far beyond a buffered write, so that most
// writes find it reserved already.
constexpr int64_t kReserveStep = 1024 * 1024;

// A fill after a jump reads this much (one copy chunk); each fill that goes
// on from the previous one (starting inside it or at its end) reads twice as
// much, up to the window. A file read at scattered places that is not mapped
// thus costs one read of the size asked for, while a stream read front to
// back soon moves in whole windows.
constexpr uint32_t kFirstFill = 1024;

// Writes are held back only from this file offset on: the first bytes of
// a file go straight out, so the many small files of a patch (the delta
// streams of small files above all) pay for no reservation. Beyond a few
// kilobytes the reservation is cheaper than the write calls it saves: a
// rebuilt file arrives in pieces of a tail or an insert chunk.
constexpr int64_t kHoldBackFrom = 4 * 1024;

// Early write-back starts once this much more has been written; fewer and
// larger requests keep the disk streaming.
constexpr int64_t kWriteBackStep = 4 * 1024 * 1024;

// A file that is going to be synced is also synced on the way, in the
// background, each time this much more has been written.
constexpr int64_t kSyncStep = 16 * 1024 * 1024;

enum class Mode : uint8_t { Empty, Read, Write };

struct Cache {
  int handle = -1;
  bool writable = false;
  // Another cached handle is (or was) open on the same file; only then can
  // bytes held back elsewhere matter to this one.
  bool shared = false;
  // The file is going to be synced: its bytes are sent to the disk while
  // it is being written, so that the sync at the end has little left to
  // wait for.
  bool writeBackEarly = false;
  int64_t writtenBackTo = 0;  // bytes before this have been sent on
  int64_t syncedOnTheWayTo = 0;  // a background sync was asked for up to here
  dev_t device = 0;
  ino_t inode = 0;
  int64_t position = 0;      // the caller's file position
  int64_t hostPosition = 0;  // the host handle's own offset
  Mode mode = Mode::Empty;
  int64_t start = 0;    // file offset of window[0]
  uint32_t length = 0;  // bytes read into the window, or held back in it
  int64_t reservedStart = 0;
  int64_t reservedEnd = 0;  // [reservedStart, reservedEnd) has space reserved
  int64_t lastFillStart = -1;  // where the latest fill of the window began
  int64_t lastFillEnd = -1;    // and where it ended
  uint32_t fillSize = kFirstFill;
  // A read-only file of more than one window is mapped whole: the decoder
  // reads its sources at scattered places, and a window refill per jump
  // cost a system call for nearly every copy. The mapping covers the size
  // the file had when it was opened.
  const uint8_t* map = nullptr;
  int64_t mapLength = 0;
  uint32_t mapLead = 0;  // bytes mapped in front of `map` (a view's page alignment)
  // A view of the bytes [sliceStart, sliceStart + sliceLength) of its file;
  // sliceStart is -1 for a whole file.
  int64_t sliceStart = -1;
  uint32_t sliceLength = 0;
  uint8_t window[kWindowSize];
};

Cache gCaches[kCachedFiles];

// A mapped file that another program shortens under the run would make the
// next read of a vanished page kill the process with SIGBUS, where a plain
// read just comes up short. While bytes are copied out of a mapping, a
// SIGBUS inside it puts zero pages in its place and notes the fact; the
// read then drops the mapping and is done again the plain way.
struct MappedCopy {
  const uint8_t* volatile begin = nullptr;
  volatile int64_t length = 0;
  volatile sig_atomic_t spoiled = 0;
};
MappedCopy gMappedCopy;
struct sigaction gPreviousBusAction;
bool gBusHandlerInstalled = false;

void onBusError(int signalNumber, siginfo_t* info, void* context) {
  const uint8_t* address = static_cast<const uint8_t*>(info->si_addr);
  const uint8_t* begin = gMappedCopy.begin;
  if (begin != nullptr && address >= begin && address < begin + gMappedCopy.length) {
    void* zeros = mmap(const_cast<uint8_t*>(begin), static_cast<size_t>(gMappedCopy.length),
                       PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      gMappedCopy.spoiled = 1;
      return;
    }
  }
  // Not ours: the fault recurs on return and goes to whatever handled
  // SIGBUS before.
  (void)context;
  sigaction(signalNumber, &gPreviousBusAction, nullptr);
}

bool installBusHandler() {
  if (gBusHandlerInstalled) return true;
  struct sigaction action {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  gBusHandlerInstalled = sigaction(SIGBUS, &action, &gPreviousBusAction) == 0;
  return gBusHandlerInstalled;
}

void unmap(Cache& cache) {
  if (cache.map != nullptr) {
    munmap(const_cast<uint8_t*>(cache.map - cache.mapLead), static_cast<size_t>(cache.mapLength + cache.mapLead));
  }
  cache.map = nullptr;
  cache.mapLength = 0;
  cache.mapLead = 0;
}

// Maps a read-only file that is large enough to be worth it. A file that
// cannot be mapped is simply read through its window.
void mapReadOnly(Cache& cache, int64_t size) {
  if (size <= int64_t{kWindowSize} || static_cast<uint64_t>(size) > SIZE_MAX) return;
  if (!installBusHandler()) return;
  void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, cache.handle, 0);
  if (map == MAP_FAILED) return;
  cache.map = static_cast<const uint8_t*>(map);
  cache.mapLength = size;
}

// Runs `work`, which reads the mapping, with the SIGBUS guard armed. False
// when the mapping turned out to be spoilt; it is gone then.
template <typename Work>
inline __attribute__((always_inline)) bool guarded(Cache& cache, Work work) {
  // The whole mapping, from its page-aligned start: the guard maps zero
  // pages over it.
  gMappedCopy.begin = cache.map - cache.mapLead;
  gMappedCopy.length = cache.mapLength + cache.mapLead;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  work();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gMappedCopy.begin = nullptr;
  if (gMappedCopy.spoiled) {
    gMappedCopy.spoiled = 0;
    unmap(cache);
    return false;
  }
  return true;
}

// Serves a read that lies wholly in the mapping. False when the mapping
// turned out to be spoilt; it is gone then and the read is still to do.
bool copyFromMap(Cache& cache, void* buffer, uint32_t count) {
  if (!guarded(cache, [&] { std::memcpy(buffer, cache.map + cache.position, count); })) {
    return false;
  }
  cache.position += count;
  return true;
}

// Every transfer looks its handle up, so small handles (all of the
// applier's) find their cache by index: slot + 1, 0 for none.
constexpr int kIndexedHandles = 1024;
uint8_t gSlotByHandle[kIndexedHandles];

// Inlined: it runs for every transfer, and -Os would keep it a call.
inline __attribute__((always_inline)) Cache* find(int handle) {
  if (handle < 0) return nullptr;
  if (handle < kIndexedHandles) {
    const int slot = gSlotByHandle[handle];
    return slot == 0 ? nullptr : &gCaches[slot - 1];
  }
  for (Cache& cache : gCaches) {
    if (cache.handle == handle) return &cache;
  }
  return nullptr;
}

void indexSlot(const Cache& cache, bool present) {
  if (cache.handle < 0 || cache.handle >= kIndexedHandles) return;
  gSlotByHandle[cache.handle] = present ? static_cast<uint8_t>(&cache - gCaches + 1) : 0;
}

// Marks this cache and every other one on the same file as shared.
void noteSharing(Cache& cache) {
  for (Cache& other : gCaches) {
    if (&other != &cache && other.handle >= 0 && other.device == cache.device &&
        other.inode == cache.inode) {
      other.shared = true;
      cache.shared = true;
    }
  }
}

// The plain transfers, as the file services always did them: a read goes
// on until the count or the end of the file, a write until the count.
int32_t hostRead(int handle, void* buffer, uint32_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(handle, static_cast<char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

}  // namespace

// A fill reads at its offset without a seek of its own: the window knows
// where it is, and the host offset is placed only for plain transfers.
int32_t hostReadAt(int handle, void* buffer, uint32_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pread(handle, static_cast<char*>(buffer) + done, count - done,
                            static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

namespace {

int32_t hostWrite(int handle, const void* buffer, uint32_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(handle, static_cast<const char*>(buffer) + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? static_cast<int32_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int32_t>(done);
}

bool placeHost(Cache& cache, int64_t position) {
  if (cache.hostPosition == position) return true;
  if (lseek(cache.handle, static_cast<off_t>(position), SEEK_SET) < 0) {
    cache.hostPosition = -1;
    return false;
  }
  cache.hostPosition = position;
  return true;
}

// The window holds nothing and the read-ahead starts small again.
void forgetWindow(Cache& cache) {
  cache.mode = Mode::Empty;
  cache.length = 0;
  cache.lastFillStart = -1;
  cache.lastFillEnd = -1;
  cache.fillSize = kFirstFill;
}

// A file open through two handles must look the same through both.
void dropOtherReadWindows(const Cache& writer) {
  if (!writer.shared) return;
  for (Cache& other : gCaches) {
    if (&other != &writer && other.handle >= 0 && other.mode == Mode::Read &&
        other.device == writer.device && other.inode == writer.inode) {
      other.mode = Mode::Empty;
    }
  }
}

// A disk that takes writes into a cache of its own makes the sync at the
// end wait for all of them to leave it, although every byte had long been
// sent on. Syncs on the way, on the background workers while the file is still
// being written, leave the last one little to wait for. Only a hint: a
// failure of one of them also fails the sync at the end, and without a
// spare descriptor nothing is done.
void syncOnTheWay(Cache& cache, int64_t end) {
  if (end - cache.syncedOnTheWayTo < kSyncStep) return;
  const int copy = fcntl(cache.handle, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  posix_sync::syncLater(copy);
  cache.syncedOnTheWayTo = end;
}

// Asks the kernel to start writing what lies before `end` without waiting
// for it. Only a hint: a failure changes nothing but the timing.
void startWriteBack(Cache& cache, int64_t end) {
  if (!cache.writeBackEarly || end - cache.writtenBackTo < kWriteBackStep) return;
  if (sync_file_range(cache.handle, static_cast<off_t>(cache.writtenBackTo),
                      static_cast<off_t>(end - cache.writtenBackTo), SYNC_FILE_RANGE_WRITE) != 0) {
    cache.writeBackEarly = false;
    return;
  }
  cache.writtenBackTo = end;
  syncOnTheWay(cache, end);
}

bool flushCache(Cache& cache) {
  if (cache.mode != Mode::Write) return true;
  uint32_t done = 0;
  while (done < cache.length) {
    const ssize_t n = pwrite(cache.handle, cache.window + done, cache.length - done,
                             static_cast<off_t>(cache.start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint32_t>(n);
  }
  const int64_t end = cache.start + cache.length;
  cache.mode = Mode::Empty;
  cache.length = 0;
  dropOtherReadWindows(cache);
  startWriteBack(cache, end);
  return true;
}

// Bytes held back for the same file under another handle go out before
// this one touches the host.
bool flushOthers(const Cache& cache) {
  if (!cache.shared) return true;
  bool ok = true;
  for (Cache& other : gCaches) {
    if (&other != &cache && other.handle >= 0 && other.mode == Mode::Write &&
        other.device == cache.device && other.inode == cache.inode) {
      ok = flushCache(other) && ok;
    }
  }
  return ok;
}

// Space for [from, to) is reserved, or cannot be.
bool reserve(Cache& cache, int64_t from, int64_t to) {
  if (from >= cache.reservedStart && to <= cache.reservedEnd) return true;
  // Small files get small reservations; growing ones reserve as much
  // again as they hold, up to kReserveStep at a time.
  int64_t step = to < kWindowSize ? int64_t{kWindowSize} : to;
  if (step > kReserveStep) step = kReserveStep;
  const int64_t end = to + step;
  if (fallocate(cache.handle, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(end - from)) != 0) {
    return false;
  }
  cache.reservedStart = from;
  cache.reservedEnd = end;
  return true;
}

// After `n` bytes (a host call's result) moved straight between the handle
// and the caller at cache.position: the position moves past them, and the
// host's own offset is known again only when some moved.
int32_t advancePastDirect(Cache& cache, int32_t n) {
  cache.hostPosition = -1;
  if (n > 0) {
    cache.position += n;
    cache.hostPosition = cache.position;
  }
  return n;
}

int32_t directRead(Cache& cache, void* buffer, uint32_t count) {
  if (!placeHost(cache, cache.position)) return -1;
  return advancePastDirect(cache, hostRead(cache.handle, buffer, count));
}

int32_t directWrite(Cache& cache, const void* buffer, uint32_t count) {
  if (!placeHost(cache, cache.position)) return -1;
  const int32_t n = advancePastDirect(cache, hostWrite(cache.handle, buffer, count));
  if (n > 0) startWriteBack(cache, cache.position);
  dropOtherReadWindows(cache);
  return n;
}

}  // namespace

namespace {

// A cache that is free, set up for `handle`; null when all are taken.
Cache* takeCache(int handle, bool writable, const struct stat& status) {
  for (Cache& cache : gCaches) {
    if (cache.handle >= 0) continue;
    cache.handle = handle;
    cache.writable = writable;
    cache.device = status.st_dev;
    cache.inode = status.st_ino;
    cache.position = 0;
    cache.hostPosition = lseek(handle, 0, SEEK_CUR);
    forgetWindow(cache);
    cache.reservedStart = 0;
    cache.reservedEnd = 0;
    cache.map = nullptr;
    cache.mapLength = 0;
    cache.mapLead = 0;
    cache.sliceStart = -1;
    cache.sliceLength = 0;
    cache.shared = false;
    cache.writeBackEarly = false;
    cache.writtenBackTo = 0;
    cache.syncedOnTheWayTo = 0;
    return &cache;
  }
  return nullptr;
}

// A view's bytes come from a mapping of its range, so that the decoder's
// reads of a stream cost no system call; a range that cannot be mapped is
// read with pread.
void mapSlice(Cache& cache) {
  if (cache.sliceLength == 0 || !installBusHandler()) return;
  const int64_t page = sysconf(_SC_PAGESIZE);
  const int64_t lead = cache.sliceStart % page;
  void* map = mmap(nullptr, static_cast<size_t>(cache.sliceLength + lead), PROT_READ, MAP_SHARED, cache.handle,
                   static_cast<off_t>(cache.sliceStart - lead));
  if (map == MAP_FAILED) return;
  cache.map = static_cast<const uint8_t*>(map) + lead;
  cache.mapLength = cache.sliceLength;
  cache.mapLead = static_cast<uint32_t>(lead);
}

}  // namespace

bool attachSlice(int handle, int64_t start, uint32_t length) {
  struct stat status;
  if (handle < 0 || start < 0 || fstat(handle, &status) != 0) return false;
  Cache* cache = takeCache(handle, false, status);
  if (cache == nullptr) return false;
  cache->sliceStart = start;
  cache->sliceLength = length;
  // A view takes no part in the sharing of handles on one file: the bytes
  // it shows do not change while it is open, and what the file's own handle
  // held back went out before it was opened (Platform::openSlice). Marked
  // shared, every read of a stream would look at every other cache.
  indexSlot(*cache, true);
  mapSlice(*cache);
  return true;
}

void attach(int handle, bool writable, bool writeBackEarly) {
  if (handle < 0) return;
  struct stat status;
  if (fstat(handle, &status) != 0) return;
  Cache* cache = takeCache(handle, writable, status);
  if (cache == nullptr) return;
  cache->writeBackEarly = writable && writeBackEarly;
  noteSharing(*cache);
  indexSlot(*cache, true);
  if (!writable) mapReadOnly(*cache, static_cast<int64_t>(status.st_size));
}

namespace {

// Writes out what is held back and gives back the blocks reserved past the
// end. Giving them back touches the modification time, which is why this
// runs before a time stamp is set, not only at the close. A temporary file
// that has lost its name keeps them: all its blocks go at the close anyway,
// and the truncation costs a journal transaction each time the file is
// read back.
bool settle(Cache& cache) {
  const bool flushed = flushCache(cache);
  if (cache.reservedEnd > 0) {
    struct stat status;
    if (fstat(cache.handle, &status) == 0 && status.st_nlink > 0 && cache.reservedEnd > status.st_size) {
      if (ftruncate(cache.handle, status.st_size) != 0) {
        // The blocks stay reserved; the content is complete either way.
      }
    }
    cache.reservedStart = 0;
    cache.reservedEnd = 0;
  }
  return flushed;
}

}  // namespace

bool detach(int handle) {
  Cache* cache = find(handle);
  if (cache == nullptr) return true;
  const bool settled = settle(*cache);
  unmap(*cache);
  indexSlot(*cache, false);
  cache->handle = -1;
  cache->mode = Mode::Empty;
  return settled;
}

bool flush(int handle) {
  Cache* cache = find(handle);
  return cache == nullptr || settle(*cache);
}

MappedUse useMapping(int handle, int64_t start, int64_t length,
                     void (*use)(const uint8_t* bytes, void* context), void* context) {
  Cache* cache = find(handle);
  if (cache == nullptr || cache->map == nullptr || start < 0 || length < 0 ||
      start + length > cache->mapLength) {
    return MappedUse::NotMapped;
  }
  const uint8_t* bytes = cache->map + start;
  return guarded(*cache, [&] { use(bytes, context); }) ? MappedUse::Used : MappedUse::Spoiled;
}

void changedBehind(int handle, int64_t position) {
  Cache* cache = find(handle);
  if (cache == nullptr) {
    lseek(handle, static_cast<off_t>(position), SEEK_SET);
    return;
  }
  forgetWindow(*cache);
  cache->position = position;
  dropOtherReadWindows(*cache);
}

namespace {

// A view reads like a file of its own length: from its mapping, or with
// pread where the mapping is missing or turned out spoilt.
int32_t readSlice(Cache& cache, void* buffer, uint32_t count) {
  const int64_t left = cache.position < cache.sliceLength ? cache.sliceLength - cache.position : 0;
  const uint32_t wanted = static_cast<int64_t>(count) < left ? count : static_cast<uint32_t>(left);
  if (wanted == 0) return 0;
  if (cache.map != nullptr && copyFromMap(cache, buffer, wanted)) return static_cast<int32_t>(wanted);
  const int32_t n = hostReadAt(cache.handle, buffer, wanted, cache.sliceStart + cache.position);
  if (n > 0) cache.position += n;
  return n;
}

}  // namespace

int32_t read(int handle, void* buffer, uint32_t count) {
  Cache* cache = find(handle);
  if (cache == nullptr) return hostRead(handle, buffer, count);
  if (count == 0) return 0;
  if (cache->sliceStart >= 0) return readSlice(*cache, buffer, count);
  if (cache->shared && !flushOthers(*cache)) return -1;
  if (cache->map != nullptr && cache->position + count <= cache->mapLength &&
      copyFromMap(*cache, buffer, count)) {
    return static_cast<int32_t>(count);
  }
  if (cache->mode == Mode::Write) {
    // A read-back of bytes still held back is served from the window.
    if (cache->position >= cache->start && cache->position + count <= cache->start + cache->length) {
      std::memcpy(buffer, cache->window + (cache->position - cache->start), count);
      cache->position += count;
      return static_cast<int32_t>(count);
    }
    if (!flushCache(*cache)) return -1;
  }
  if (cache->mode == Mode::Read && cache->position >= cache->start &&
      cache->position + count <= cache->start + cache->length) {
    std::memcpy(buffer, cache->window + (cache->position - cache->start), count);
    cache->position += count;
    return static_cast<int32_t>(count);
  }
  cache->mode = Mode::Empty;
  if (count > kWindowSize / 2) return directRead(*cache, buffer, count);
  // A read that runs over the end of the latest fill goes on from it, even
  // when it starts a little before that end, as the streams' tails and
  // insert chunks do.
  if (cache->position >= cache->lastFillStart && cache->position <= cache->lastFillEnd) {
    cache->fillSize = cache->fillSize >= kWindowSize / 2 ? kWindowSize : cache->fillSize * 2;
  } else {
    cache->fillSize = kFirstFill;
  }
  const uint32_t fill = cache->fillSize < count ? kWindowSize : cache->fillSize;
  const int32_t filled = hostReadAt(handle, cache->window, fill, cache->position);
  if (filled < 0) {
    // The caller's own read decides what the failure looks like.
    return directRead(*cache, buffer, count);
  }
  cache->lastFillStart = cache->position;
  cache->lastFillEnd = cache->position + filled;
  cache->mode = Mode::Read;
  cache->start = cache->position;
  cache->length = static_cast<uint32_t>(filled);
  const uint32_t served = count < cache->length ? count : cache->length;
  std::memcpy(buffer, cache->window, served);
  cache->position += served;
  return static_cast<int32_t>(served);
}

int32_t write(int handle, const void* buffer, uint32_t count) {
  Cache* cache = find(handle);
  if (cache == nullptr) return hostWrite(handle, buffer, count);
  if (cache->sliceStart >= 0) return -1;  // a view is never written
  if (cache->shared && !flushOthers(*cache)) return -1;
  if (!cache->writable || count == 0) {
    if (!flushCache(*cache)) return -1;
    if (cache->mode == Mode::Read) cache->mode = Mode::Empty;
    return directWrite(*cache, buffer, count);
  }
  if (cache->mode == Mode::Read) cache->mode = Mode::Empty;
  if (cache->mode == Mode::Write) {
    const bool appends = cache->position == cache->start + cache->length &&
                         cache->length + count <= kWindowSize;
    if (appends && reserve(*cache, cache->position, cache->position + count)) {
      std::memcpy(cache->window + cache->length, buffer, count);
      cache->length += count;
      cache->position += count;
      return static_cast<int32_t>(count);
    }
    if (!flushCache(*cache)) return -1;
  }
  if (count <= kWindowSize / 2 && cache->position >= kHoldBackFrom &&
      reserve(*cache, cache->position, cache->position + count)) {
    cache->mode = Mode::Write;
    cache->start = cache->position;
    cache->length = count;
    std::memcpy(cache->window, buffer, count);
    cache->position += count;
    return static_cast<int32_t>(count);
  }
  return directWrite(*cache, buffer, count);
}

// The decoder's copies jump all over a large source, and each jump waits
// for memory; told of the next one early, the wait overlaps the current
// copy. A prefetch never faults, so a mapping spoilt under the run does no
// harm here.
void prefetch(int handle, int64_t position) {
  const Cache* cache = find(handle);
  if (cache == nullptr || cache->map == nullptr || position < 0 || position >= cache->mapLength) return;
  const uint8_t* at = cache->map + position;
  __builtin_prefetch(at);
  if (position + 64 < cache->mapLength) __builtin_prefetch(at + 64);
}

bool seek(int handle, int64_t position) {
  if (position < 0) return false;
  Cache* cache = find(handle);
  if (cache == nullptr) return lseek(handle, static_cast<off_t>(position), SEEK_SET) >= 0;
  cache->position = position;
  return true;
}

int64_t size(int handle) {
  if (const Cache* cache = find(handle); cache != nullptr && cache->sliceStart >= 0) return cache->sliceLength;
  if (const Cache* cache = find(handle); cache != nullptr && !flushOthers(*cache)) return -1;
  struct stat status;
  if (fstat(handle, &status) != 0) return -1;
  int64_t bytes = static_cast<int64_t>(status.st_size);
  const Cache* cache = find(handle);
  if (cache != nullptr && cache->mode == Mode::Write && cache->start + cache->length > bytes) {
    bytes = cache->start + cache->length;
  }
  return bytes;
}

int64_t position(int handle) {
  const Cache* cache = find(handle);
  if (cache == nullptr) return static_cast<int64_t>(lseek(handle, 0, SEEK_CUR));
  return cache->position;
}

}  // namespace ql::posix_cache
