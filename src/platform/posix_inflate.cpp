// The one-call inflate of a whole payload on POSIX (Platform::inflateWhole).
//
// The buffered zlib loop moved a container of hundreds of megabytes through
// 32 KiB buffers and was the largest CPU stage of an apply. libdeflate
// inflates a whole stream at once, several times as fast, but needs all of
// its input and output in memory: the patch file is read through the file
// cache's read-only mapping, and the container is written through a shared
// mapping of its own, so neither costs anonymous memory.
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix_file_cache.h"
#include "platform/posix_platform.h"

namespace ql {
namespace {

// The applier allocates nothing: libdeflate's one decompressor (about 11 KB
// in 1.14) comes from this arena. A library that wants more gets nothing,
// and the buffered inflate runs instead.
struct DecompressorArena {
  alignas(64) unsigned char bytes[32 * 1024];
  bool taken = false;
};
DecompressorArena gArena;

void* takeArena(size_t size) {
  if (gArena.taken || size > sizeof gArena.bytes) return nullptr;
  gArena.taken = true;
  return gArena.bytes;
}

void giveBackArena(void*) { gArena.taken = false; }

// The allocator is libdeflate's global one: it points at the arena only
// while our decompressor lives, so that other users of the library in the
// same process (the tests link the builder in) keep the C library's.
struct ArenaDecompressor {
  ArenaDecompressor() {
    libdeflate_set_memory_allocator(takeArena, giveBackArena);
    decompressor = libdeflate_alloc_decompressor();
    if (decompressor == nullptr) libdeflate_set_memory_allocator(malloc, free);
  }
  ~ArenaDecompressor() {
    if (decompressor == nullptr) return;
    libdeflate_free_decompressor(decompressor);
    libdeflate_set_memory_allocator(malloc, free);
  }
  libdeflate_decompressor* decompressor = nullptr;
};

// A deflate stream cannot grow its input more than 1032-fold (a 258-byte
// match in two bits); a record that says more is left to the buffered loop,
// which finds the shortfall without reserving the space first.
constexpr uint64_t kMaxExpansion = 1032;

struct Inflation {
  libdeflate_decompressor* decompressor;
  uint32_t inputLength;
  int output;
  uint32_t outputLength;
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

// Inflates the mapped input into the output file through a shared mapping
// of it. Only a stream that ends and comes to exactly the expected length
// counts; libdeflate leaves anything else undefined in the output.
void inflateInto(const uint8_t* input, void* context) {
  Inflation& work = *static_cast<Inflation*>(context);
  work.outcome = reserveOutput(work.output, work.outputLength);
  if (work.outcome != WholeInflate::Inflated) return;
  void* map = mmap(nullptr, work.outputLength, PROT_READ | PROT_WRITE, MAP_SHARED, work.output, 0);
  if (map == MAP_FAILED) {
    work.outcome = ftruncate(work.output, 0) == 0 ? WholeInflate::Unsupported : WholeInflate::NoRoom;
    return;
  }
  // The pages of the fresh mapping are faulted in with one call rather than
  // one fault each as the decompressor reaches them (a fifth faster on a
  // 62 MB container); a kernel without it just faults them in as before.
  madvise(map, work.outputLength, MADV_POPULATE_WRITE);
  size_t usedIn = 0;
  size_t producedOut = 0;
  const libdeflate_result result = libdeflate_deflate_decompress_ex(
      work.decompressor, input, work.inputLength, map, work.outputLength, &usedIn, &producedOut);
  if (result == LIBDEFLATE_SUCCESS && producedOut == work.outputLength) {
    work.crc = ~static_cast<uint32_t>(libdeflate_crc32(0, map, work.outputLength));
  } else {
    work.outcome = WholeInflate::Corrupt;
  }
  munmap(map, work.outputLength);
}

}  // namespace

// The input is read where the file cache has mapped the patch file, under
// the cache's SIGBUS guard: a patch file cut under the mapping reads as
// zeros there, and the stream comes out Corrupt, as a short read makes the
// buffered loop fail. A patch file the cache has not mapped (a small one)
// is left to the buffered loop.
WholeInflate PosixPlatform::inflateWhole(int source, int64_t start, uint32_t length, int output,
                                         uint32_t outputLength, uint32_t* crc) {
  if (outputLength == 0 || outputLength / kMaxExpansion > length) return WholeInflate::Unsupported;
  // Bytes held back for the output (none are expected) go out first, and
  // only an empty file is taken.
  if (!posix_cache::flush(output) || posix_cache::size(output) != 0) {
    return WholeInflate::Unsupported;
  }
  ArenaDecompressor arena;
  if (arena.decompressor == nullptr) return WholeInflate::Unsupported;
  Inflation work{arena.decompressor, length, output, outputLength};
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
