#include "format/bytes.h"

#include <stdexcept>
#include <string>

#include "common/little_endian.h"
#include "common/patch_format.h"

namespace ql::builder {

// One byte needs no ordering; kept for symmetry so layouts read uniformly.
void appendU8(Bytes& out, uint8_t value) { out.push_back(value); }

// Lowest byte first, as the applier reads every 16-bit field.
void appendU16(Bytes& out, uint16_t value) {
  out.resize(out.size() + 2);
  putLittleEndian16(out.data() + out.size() - 2, value);
}

// Lowest byte first, as the applier reads every 32-bit field.
void appendU32(Bytes& out, uint32_t value) {
  out.resize(out.size() + 4);
  putLittleEndian32(out.data() + out.size() - 4, value);
}

// Bulk copy; the span form lets callers pass vectors and sub-ranges alike.
void appendBytes(Bytes& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Bounds-checked so that a layout bug shows as an exception, not as memory
// corruption in a test.
void patchU16(Bytes& out, size_t offset, uint16_t value) {
  if (offset + 2 > out.size()) throw std::out_of_range("patchU16 past the end");
  putLittleEndian16(out.data() + offset, value);
}

// As patchU16, for the 32-bit fields (lengths and positions).
void patchU32(Bytes& out, size_t offset, uint32_t value) {
  if (offset + 4 > out.size()) throw std::out_of_range("patchU32 past the end");
  putLittleEndian32(out.data() + offset, value);
}

// Inspection helper; throws rather than reading outside the image.
uint16_t readU16(std::span<const uint8_t> bytes, size_t offset) {
  if (offset + 2 > bytes.size()) throw std::out_of_range("readU16 past the end");
  return littleEndian16(bytes.data() + offset);
}

// Inspection helper; throws rather than reading outside the image.
uint32_t readU32(std::span<const uint8_t> bytes, size_t offset) {
  if (offset + 4 > bytes.size()) throw std::out_of_range("readU32 past the end");
  return littleEndian32(bytes.data() + offset);
}

// The length byte cannot express more than kMaxNameLength bytes; silently
// wrapping it would desynchronise every record behind the name.
void appendCountedName(Bytes& out, std::string_view name) {
  if (name.size() > kMaxNameLength) {
    throw std::invalid_argument("counted name longer than " + std::to_string(kMaxNameLength) +
                                " bytes: " + std::string(name.substr(0, 32)) + "...");
  }
  out.push_back(static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

// Text is stored byte for byte; no code page translation happens here.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace ql::builder
