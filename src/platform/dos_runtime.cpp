// The little of a C and C++ runtime that the DOS applier needs: the string
// functions the compiler calls, 64-bit division, and the hooks that virtual
// destructors and pure virtual functions name. There is no C library for
// clang's real-mode code, and the host's libgcc is 32-bit code.
#include <cstddef>
#include <cstdint>

extern "C" {

void* memcpy(void* to, const void* from, size_t count) {
  void* result = to;
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
  return result;
}

void* memmove(void* to, const void* from, size_t count) {
  unsigned char* out = static_cast<unsigned char*>(to);
  const unsigned char* in = static_cast<const unsigned char*>(from);
  if (out <= in || out >= in + count) return memcpy(to, from, count);
  // Overlapping with the source in front: copy from the end.
  while (count > 0) {
    --count;
    out[count] = in[count];
  }
  return to;
}

void* memset(void* to, int value, size_t count) {
  void* result = to;
  asm volatile("rep stosb" : "+D"(to), "+c"(count) : "a"(value) : "memory");
  return result;
}

int memcmp(const void* a, const void* b, size_t count) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < count; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

void* memchr(const void* block, int value, size_t count) {
  const unsigned char* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] == static_cast<unsigned char>(value)) return const_cast<unsigned char*>(bytes + i);
  }
  return nullptr;
}

size_t strlen(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

// Unsigned 64-bit division by shifting and subtracting; the applier divides
// 64-bit values rarely (file positions), so speed does not matter.
uint64_t __udivmoddi4(uint64_t dividend, uint64_t divisor, uint64_t* remainder) {
  uint64_t quotient = 0;
  uint64_t rest = 0;
  for (int bit = 63; bit >= 0; --bit) {
    rest = (rest << 1) | ((dividend >> bit) & 1);
    if (rest >= divisor) {
      rest -= divisor;
      quotient |= uint64_t{1} << bit;
    }
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

uint64_t __udivdi3(uint64_t a, uint64_t b) { return __udivmoddi4(a, b, nullptr); }

uint64_t __umoddi3(uint64_t a, uint64_t b) {
  uint64_t rest;
  __udivmoddi4(a, b, &rest);
  return rest;
}

int64_t __divdi3(int64_t a, int64_t b) {
  const bool negative = (a < 0) != (b < 0);
  const uint64_t q = __udivdi3(a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a),
                               b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b));
  return negative ? -static_cast<int64_t>(q) : static_cast<int64_t>(q);
}

int64_t __moddi3(int64_t a, int64_t b) {
  uint64_t rest;
  __udivmoddi4(a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a),
               b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b), &rest);
  return a < 0 ? -static_cast<int64_t>(rest) : static_cast<int64_t>(rest);
}

// A pure virtual function is never called; should it be, the run ends.
void __cxa_pure_virtual() {
  asm volatile("movw $0x4cff, %%ax\n\tint $0x21" : : : "ax");
  __builtin_unreachable();
}

// zlib's raw inflate names these checksums and never calls them, since a
// raw deflate stream has no zlib or gzip trailer; the applier's own CRC-32
// (platform/crc_register.h) calls crc32 for every checksum it takes. Both
// are small bitwise loops: the code segment has no room for tables.
unsigned long adler32(unsigned long adler, const unsigned char* buffer, unsigned int length) {
  if (buffer == nullptr) return 1;
  unsigned long low = adler & 0xFFFF;
  unsigned long high = (adler >> 16) & 0xFFFF;
  for (unsigned int i = 0; i < length; ++i) {
    low = (low + buffer[i]) % 65521;
    high = (high + low) % 65521;
  }
  return (high << 16) | low;
}

unsigned long crc32(unsigned long crc, const unsigned char* buffer, unsigned int length) {
  if (buffer == nullptr) return 0;
  uint32_t value = static_cast<uint32_t>(crc) ^ 0xFFFFFFFFu;
  for (unsigned int i = 0; i < length; ++i) {
    value ^= buffer[i];
    for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ (0xEDB88320u & (0u - (value & 1)));
  }
  return value ^ 0xFFFFFFFFu;
}

}  // extern "C"

// Named by the virtual destructors; nothing is ever allocated with new.
void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}
