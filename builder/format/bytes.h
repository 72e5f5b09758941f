// Little-endian byte appenders and the counted-name encoding shared by every
// part of the patch writer. Patches are assembled in memory: the builder and
// the tests want whole byte images they can inspect, damage and compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ql::builder {

using Bytes = std::vector<uint8_t>;

// Every integer of the payload and the container is little-endian; these
// write it through the applier's own helpers (common/little_endian.h).
void appendU8(Bytes& out, uint8_t value);
void appendU16(Bytes& out, uint16_t value);
void appendU32(Bytes& out, uint32_t value);
void appendBytes(Bytes& out, std::span<const uint8_t> bytes);

// Overwrites a value already appended, for fields that are only known once
// the data behind them has been laid out.
void patchU16(Bytes& out, size_t offset, uint16_t value);
void patchU32(Bytes& out, size_t offset, uint32_t value);

// Readers for tests and tools that inspect what the writer produced.
uint16_t readU16(std::span<const uint8_t> bytes, size_t offset);
uint32_t readU32(std::span<const uint8_t> bytes, size_t offset);

// A length byte, then the name's bytes. The applier keeps names of at most
// kMaxNameLength bytes, so a longer one is refused here (std::invalid_argument) instead
// of being written with a length that wraps.
void appendCountedName(Bytes& out, std::string_view name);

// The bytes of a text, for building byte images from string literals.
Bytes bytesOf(std::string_view text);

}  // namespace ql::builder
