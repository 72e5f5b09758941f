// The one-call inflate of a whole payload on POSIX (Platform::inflateWhole).
//
// The buffered zlib loop moves a large container through 32 KiB buffers,
// which makes it the largest CPU stage of an apply. libdeflate inflates a
// whole stream at once, several times as fast, but needs all of
// its input and output in memory: the patch file is read through the file
// cache's read-only mapping, and the container is written through a shared
// mapping of its own, so neither costs anonymous memory.
//
// Our builder deflates a large container in parts that need nothing from
// one another, joined into one stream, and says where they meet: those
// parts are inflated side by side, one thread each, up to the processors
// there are. On a container of hundreds of megabytes the one call took
// most of a second alone.
//
// A payload packed with LZMA comes in parts too, each a raw LZMA stream of
// its own; they are decoded the same way, side by side straight into the
// mapping, which is each part's dictionary as well, so that a part costs
// no memory beyond LzmaDec's tables (under 28 KiB).
#include <fcntl.h>
#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/lzma_decoder.h"
#include "platform/posix_file_cache.h"
#include "platform/posix_platform.h"

namespace ql {
namespace {

// The applier allocates nothing: libdeflate's decompressors (about 11 KB
// each in 1.14) come from these arenas, one per inflating thread. A library
// that wants more gets nothing, and fewer threads (or the buffered inflate)
// do the work.
constexpr unsigned kMaxInflateThreads = 16;
struct DecompressorArena {
  alignas(64) unsigned char bytes[32 * 1024];
  bool taken = false;
};
DecompressorArena gArenas[kMaxInflateThreads];

void* takeArena(size_t size) {
  for (DecompressorArena& arena : gArenas) {
    if (!arena.taken && size <= sizeof arena.bytes) {
      arena.taken = true;
      return arena.bytes;
    }
  }
  return nullptr;
}

void giveBackArena(void* bytes) {
  for (DecompressorArena& arena : gArenas) {
    if (arena.bytes == bytes) arena.taken = false;
  }
}

// The allocator is libdeflate's global one: it points at the arenas only
// while our decompressors live, so that other users of the library in the
// same process (the tests link the builder in) keep the C library's. All of
// them are made here, on the calling thread, before any worker starts.
struct ArenaDecompressors {
  explicit ArenaDecompressors(unsigned wanted) {
    libdeflate_set_memory_allocator(takeArena, giveBackArena);
    while (count < wanted && count < kMaxInflateThreads) {
      libdeflate_decompressor* made = libdeflate_alloc_decompressor();
      if (made == nullptr) break;
      decompressors[count++] = made;
    }
    if (count == 0) libdeflate_set_memory_allocator(malloc, free);
  }
  ~ArenaDecompressors() {
    if (count == 0) return;
    for (unsigned k = 0; k < count; ++k) libdeflate_free_decompressor(decompressors[k]);
    libdeflate_set_memory_allocator(malloc, free);
  }
  libdeflate_decompressor* decompressors[kMaxInflateThreads] = {};
  unsigned count = 0;
};

// A deflate stream cannot grow its input more than 1032-fold (a 258-byte
// match in two bits); a record that says more is left to the buffered loop,
// which finds the shortfall without reserving the space first.
constexpr uint64_t kMaxExpansion = 1032;
// An LZMA bit costs at least 0.02 bits of input, so a byte of input gives
// a few dozen kilobytes of output at the very most.
constexpr uint64_t kMaxLzmaExpansion = 64 * 1024;

// LzmaDec's tables for each decoding thread.
struct LzmaArena {
  alignas(64) unsigned char bytes[kLzmaArenaSize];
};
LzmaArena gLzmaArenas[kMaxInflateThreads];

std::atomic<uint32_t> gStreamsInflatedInParts{0};

// Parts beyond this many are joined to their neighbours: a restart may
// always be passed over, since a part inflates on through the next one.
constexpr uint32_t kMaxParts = 256;

struct Inflation {
  PosixPlatform* platform;
  ArenaDecompressors* decompressors;
  uint32_t inputLength;
  int output;
  uint32_t outputLength;
  const InflatePlan* plan;
  uint32_t crc = 0;
  WholeInflate outcome = WholeInflate::Unsupported;
};

// Gives the output file its whole length with the space behind it, so that
// writing through the mapping can never meet a full disk (that would be a
// SIGBUS, not a failed write). Unsupported where the file system cannot
// reserve; the file is empty again then.
WholeInflate reserveOutput(int output, uint32_t length) {
  if (fallocate(output, 0, 0, static_cast<off_t>(length)) == 0) return WholeInflate::Inflated;
  const int error = errno;
  if (ftruncate(output, 0) != 0) return WholeInflate::NoRoom;
  if (error == ENOSPC || error == EDQUOT || error == EFBIG) return WholeInflate::NoRoom;
  return WholeInflate::Unsupported;
}

// The pages of a fresh mapping are faulted in with one call rather than one
// fault each as the decompressor reaches them, which is faster; a kernel
// without it faults them in one by one.
void populate(uint8_t* begin, size_t length) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(begin) + length;
  madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// The whole stream in one call. Only a stream that ends and comes to exactly
// the expected length counts; libdeflate leaves anything else undefined in
// the output.
bool inflateInOnePiece(const uint8_t* input, Inflation& work, uint8_t* map) {
  populate(map, work.outputLength);
  size_t usedIn = 0;
  size_t producedOut = 0;
  const libdeflate_result result = libdeflate_deflate_decompress_ex(
      work.decompressors->decompressors[0], input, work.inputLength, map, work.outputLength, &usedIn,
      &producedOut);
  if (result != LIBDEFLATE_SUCCESS || producedOut != work.outputLength) return false;
  work.crc = ~static_cast<uint32_t>(libdeflate_crc32(0, map, work.outputLength));
  return true;
}

// The parts of a stream that the builder joined at restarts, inflated side
// by side, one part at a time per thread.
struct PartedInflation {
  PosixPlatform* platform;
  uint8_t codec;
  const uint8_t* properties;
  const uint8_t* input;
  uint32_t inputLength;
  uint8_t* output;
  uint32_t outputLength;
  const InflateRestart* restarts;
  uint32_t partCount;
  std::atomic<uint32_t> nextPart{0};
  std::atomic<bool> failed{false};
  uint32_t partCrcs[kMaxParts] = {};  // zlib-style CRC-32 of each part's output
};

// The CRC-32 polynomial, bit-reflected as the register runs.
constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

// a times b modulo the polynomial, both reflected (x^0 in the top bit).
uint32_t multipliedModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kCrcPolynomial : b >> 1;
  }
  return product;
}

// The zlib-style CRC-32 of two pieces one after the other, from the CRC
// of each and the length of the second: the first's moved on by 8 x
// `secondLength` bits of zeros, by squaring x^8 (1 << 23) up the length's
// bits. Written out here rather than taken from zlib, whose combine lives
// in the object file with zlib's own crc32 and its tables, which the stub
// does not otherwise need (its CRC is libdeflate's).
uint32_t combinedCrc(uint32_t first, uint32_t second, uint64_t secondLength) {
  uint32_t power = 1u << 23;
  for (; secondLength != 0; secondLength >>= 1) {
    if ((secondLength & 1) != 0) first = multipliedModP(power, first);
    power = multipliedModP(power, power);
  }
  return first ^ second;
}

// Where part k starts and ends in the stream and in the output.
struct PartBounds {
  uint32_t streamStart;
  uint32_t streamEnd;
  uint32_t outputStart;
  uint32_t outputEnd;
};

PartBounds boundsOf(const PartedInflation& work, uint32_t k) {
  PartBounds bounds{0, work.inputLength, 0, work.outputLength};
  if (k > 0) {
    bounds.streamStart = work.restarts[k - 1].streamOffset;
    bounds.outputStart = work.restarts[k - 1].outputOffset;
  }
  if (k + 1 < work.partCount) {
    bounds.streamEnd = work.restarts[k].streamOffset;
    bounds.outputEnd = work.restarts[k].outputOffset;
  }
  return bounds;
}

// A part other than the last has no final block: the decompressor goes on
// into the next part's blocks and stops, out of room, at their first byte
// of output. Its input therefore runs to the end of the stream. That the
// part filled exactly its share is not told by the result; the CRC of the
// joined output tells it.
//
// An LZMA part is a stream of its own that must fill exactly its share.
bool inflatePart(PartedInflation& work, libdeflate_decompressor* decompressor, void* lzmaArena, uint32_t k) {
  const PartBounds bounds = boundsOf(work, k);
  const uint32_t length = bounds.outputEnd - bounds.outputStart;
  uint8_t* out = work.output + bounds.outputStart;
  populate(out, length);
  if (work.codec == kPayloadCodecLzma) {
    if (!decodeLzmaPart(work.properties, work.input + bounds.streamStart, bounds.streamEnd - bounds.streamStart,
                        out, length, lzmaArena)) {
      return false;
    }
    work.partCrcs[k] = static_cast<uint32_t>(libdeflate_crc32(0, out, length));
    return true;
  }
  size_t usedIn = 0;
  size_t producedOut = 0;
  const libdeflate_result result =
      libdeflate_deflate_decompress_ex(decompressor, work.input + bounds.streamStart,
                                       work.inputLength - bounds.streamStart, out, length, &usedIn, &producedOut);
  const bool last = k + 1 == work.partCount;
  const bool whole = result == LIBDEFLATE_SUCCESS && producedOut == length;
  if (!whole && (last || result != LIBDEFLATE_INSUFFICIENT_SPACE)) return false;
  work.partCrcs[k] = static_cast<uint32_t>(libdeflate_crc32(0, out, length));
  return true;
}

struct PartWorker {
  PartedInflation* work;
  libdeflate_decompressor* decompressor;
  void* lzmaArena;
  bool mainThread;
  pthread_t thread;
};

// The main thread looks at the interrupt before each part it takes, and
// stops every thread at a pending one; the helpers take no signals.
void* inflateParts(void* context) {
  PartWorker& worker = *static_cast<PartWorker*>(context);
  PartedInflation& work = *worker.work;
  for (uint32_t k = work.nextPart++; k < work.partCount && !work.failed; k = work.nextPart++) {
    if (worker.mainThread && work.platform->pendingInterrupt() != 0) work.failed = true;
    if (!work.failed && !inflatePart(work, worker.decompressor, worker.lzmaArena, k)) work.failed = true;
  }
  return nullptr;
}

// The restarts a plan offers, when they are usable: ascending in both
// offsets, inside the stream and the output, and fewer than kMaxParts
// (further ones are passed over). 0 when there are none to use.
uint32_t usableRestarts(const InflatePlan& plan, uint32_t inputLength, uint32_t outputLength) {
  uint32_t count = plan.restartCount < kMaxParts - 1 ? plan.restartCount : kMaxParts - 1;
  uint32_t stream = 0, output = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const InflateRestart& r = plan.restarts[k];
    if (r.streamOffset <= stream || r.streamOffset >= inputLength || r.outputOffset <= output ||
        r.outputOffset >= outputLength) {
      return 0;
    }
    stream = r.streamOffset;
    output = r.outputOffset;
  }
  return count;
}

// Runs the parts on the calling thread and up to one helper thread per
// further decompressor. Helper threads take no signals but those of a
// fault, so an interrupt still reaches the main thread. True when every part came out and the
// joined output has the CRC the caller expects.
bool inflateSideBySide(const uint8_t* input, Inflation& work, uint8_t* map, uint32_t restartCount) {
  PartedInflation parted;
  parted.platform = work.platform;
  parted.codec = work.plan->codec;
  parted.properties = work.plan->properties;
  parted.input = input;
  parted.inputLength = work.inputLength;
  parted.output = map;
  parted.outputLength = work.outputLength;
  parted.restarts = work.plan->restarts;
  parted.partCount = restartCount + 1;
  ArenaDecompressors& decompressors = *work.decompressors;
  PartWorker workers[kMaxInflateThreads];
  // A fault's own signal stays open: a blocked SIGBUS would kill the
  // process instead of reaching the file cache's guard.
  sigset_t blocked, previous;
  sigfillset(&blocked);
  for (int fault : {SIGBUS, SIGSEGV, SIGILL, SIGFPE}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_SETMASK, &blocked, &previous);
  unsigned started = 0;
  for (unsigned k = 1; k < decompressors.count && k < parted.partCount; ++k) {
    workers[k] = {&parted, decompressors.decompressors[k], gLzmaArenas[k].bytes, false, {}};
    if (pthread_create(&workers[k].thread, nullptr, inflateParts, &workers[k]) != 0) break;
    // Named, so that a profile tells their time from the main thread's.
    pthread_setname_np(workers[k].thread, "ql-inflate");
    started = k;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  workers[0] = {&parted, decompressors.decompressors[0], gLzmaArenas[0].bytes, true, {}};
  inflateParts(&workers[0]);
  for (unsigned k = 1; k <= started; ++k) pthread_join(workers[k].thread, nullptr);
  if (parted.failed) return false;
  uint32_t crc = parted.partCrcs[0];
  for (uint32_t k = 1; k < parted.partCount; ++k) {
    const PartBounds bounds = boundsOf(parted, k);
    crc = combinedCrc(crc, parted.partCrcs[k], bounds.outputEnd - bounds.outputStart);
  }
  if (~crc != work.plan->expectedCrc) return false;
  work.crc = ~crc;
  ++gStreamsInflatedInParts;
  return true;
}

// Inflates the mapped input into the output file through a shared mapping
// of it: side by side where the stream has restarts, in one piece where it
// has none or the parts did not come out right.
void inflateInto(const uint8_t* input, void* context) {
  Inflation& work = *static_cast<Inflation*>(context);
  work.outcome = reserveOutput(work.output, work.outputLength);
  if (work.outcome != WholeInflate::Inflated) return;
  void* mapped = mmap(nullptr, work.outputLength, PROT_READ | PROT_WRITE, MAP_SHARED, work.output, 0);
  if (mapped == MAP_FAILED) {
    work.outcome = ftruncate(work.output, 0) == 0 ? WholeInflate::Unsupported : WholeInflate::NoRoom;
    return;
  }
  uint8_t* map = static_cast<uint8_t*>(mapped);
  const uint32_t restarts = usableRestarts(*work.plan, work.inputLength, work.outputLength);
  bool done = false;
  if (work.plan->codec == kPayloadCodecLzma) {
    // The parts are the stream's own layout: all of them, or none.
    done = restarts == work.plan->restartCount && inflateSideBySide(input, work, map, restarts);
  } else {
    done = (restarts > 0 && work.decompressors->count > 1 && inflateSideBySide(input, work, map, restarts)) ||
           inflateInOnePiece(input, work, map);
  }
  if (!done) work.outcome = WholeInflate::Corrupt;
  munmap(mapped, work.outputLength);
}

// As many threads as the stream has parts, up to the processors and the
// arenas. The processors are those the process may run on: a run under
// taskset gets no more threads than it has processors.
unsigned threadsFor(const InflatePlan& plan) {
  if (plan.restartCount == 0) return 1;
  cpu_set_t allowed;
  const long online = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                         : sysconf(_SC_NPROCESSORS_ONLN);
  unsigned wanted = online > 0 ? static_cast<unsigned>(online) : 1;
  if (wanted > plan.restartCount + 1) wanted = plan.restartCount + 1;
  return wanted;
}

}  // namespace

uint32_t PosixPlatform::streamsInflatedInParts() { return gStreamsInflatedInParts; }

// The input is read where the file cache has mapped the patch file, under
// the cache's SIGBUS guard: a patch file cut under the mapping reads as
// zeros there, and the stream comes out Corrupt, as a short read makes the
// buffered loop fail. (The guard answers a fault on any thread: it swaps
// zero pages in and notes it.) A patch file the cache has not mapped (a
// small one) is left to the buffered loop.
WholeInflate PosixPlatform::inflateWhole(int source, int64_t start, uint32_t length, int output,
                                         uint32_t outputLength, const InflatePlan& plan, uint32_t* crc) {
  const bool lzma = plan.codec == kPayloadCodecLzma;
  if (plan.codec != kPayloadCodecDeflate && !lzma) return WholeInflate::Unsupported;
  if (outputLength == 0 || outputLength / (lzma ? kMaxLzmaExpansion : kMaxExpansion) > length) {
    return WholeInflate::Unsupported;
  }
  // Bytes held back for the output (none are expected) go out first, and
  // only an empty file is taken.
  if (!posix_cache::flush(output) || posix_cache::size(output) != 0) {
    return WholeInflate::Unsupported;
  }
  ArenaDecompressors decompressors(threadsFor(plan));
  if (decompressors.count == 0) return WholeInflate::Unsupported;
  Inflation work{this, &decompressors, length, output, outputLength, &plan};
  switch (posix_cache::useMapping(source, start, length, inflateInto, &work)) {
    case posix_cache::MappedUse::NotMapped:
      return WholeInflate::Unsupported;
    case posix_cache::MappedUse::Spoiled:
      work.outcome = WholeInflate::Corrupt;
      break;
    case posix_cache::MappedUse::Used:
      break;
  }
  if (work.outcome == WholeInflate::Unsupported) return work.outcome;
  posix_cache::changedBehind(output, outputLength);
  if (work.outcome == WholeInflate::Inflated) *crc = work.crc;
  return work.outcome;
}

}  // namespace ql
