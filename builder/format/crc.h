// The checksum convention of the patch format: the reflected CRC-32 register
// (polynomial 0xEDB88320) started at 0xFFFFFFFF and stored without the final
// inversion. Every CRC the writer puts into a record goes through here, and
// this runs the applier's own register loop (platform/crc_register.h), so the
// builder and the applier cannot disagree about the convention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crc_register.h"

namespace ql::builder {

// Runs the raw register over bytes, continuing from `reg`.
uint32_t rawCrcUpdate(uint32_t reg, const uint8_t* bytes, size_t count);

// The raw register over a whole buffer ("abc" gives 0xCADBBE3D).
uint32_t rawCrc(const uint8_t* bytes, size_t count);
uint32_t rawCrc(std::span<const uint8_t> bytes);

// The raw register over the bytes outside [start, start + length). A length
// of 0 excludes nothing, whatever the start; a region reaching past the end
// is cut at the end.
uint32_t rawCrcExcluding(std::span<const uint8_t> bytes, uint32_t start, uint32_t length);

}  // namespace ql::builder
