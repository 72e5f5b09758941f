// The little of the C++ runtime that the stub needs, so that it links
// without libstdc++: the applier throws nothing and allocates nothing with
// new, but virtual destructors and pure virtual functions still name these.
// Linked into the release stub only; the tests use the full runtime.
#include <cstddef>
#include <cstdlib>

void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }

extern "C" void __cxa_pure_virtual() { std::abort(); }

#if defined(QL_LIBDEFLATE_CRC)
#include <libdeflate.h>

// zlib's inflate names its two checksums, for the zlib and gzip wrappers,
// and a raw deflate stream never calls them; defined here on libdeflate's,
// which compute the same values, so the static zlib brings neither its own
// nor their tables into the stub.
extern "C" unsigned long crc32(unsigned long crc, const unsigned char* bytes, unsigned int length) {
  return libdeflate_crc32(static_cast<uint32_t>(crc), bytes, length);
}

extern "C" unsigned long adler32(unsigned long adler, const unsigned char* bytes, unsigned int length) {
  return libdeflate_adler32(static_cast<uint32_t>(adler), bytes, length);
}
#endif
