// The length of the program's own ELF image, behind which the payload lies.
#include "platform/posix_platform.h"

namespace ql {
namespace {

uint64_t littleEndianField(const uint8_t* bytes, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

// An ELF file ends with its section header table (the linker puts it last);
// the program header table and the segments lie before it. Both tables are
// taken, whichever ends later, so that an image without sections still
// tells its length.
uint32_t PosixPlatform::programImageLength(const uint8_t* head, uint32_t count) {
  if (count < 64 || head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F' ||
      head[5] != 1) {
    return 0;
  }
  const bool wide = head[4] == 2;
  if (!wide && head[4] != 1) return 0;
  const uint64_t programTable = littleEndianField(head + (wide ? 0x20 : 0x1C), wide ? 8 : 4);
  const uint64_t sectionTable = littleEndianField(head + (wide ? 0x28 : 0x20), wide ? 8 : 4);
  const uint64_t programEntry = littleEndianField(head + (wide ? 0x36 : 0x2A), 2);
  const uint64_t programCount = littleEndianField(head + (wide ? 0x38 : 0x2C), 2);
  const uint64_t sectionEntry = littleEndianField(head + (wide ? 0x3A : 0x2E), 2);
  const uint64_t sectionCount = littleEndianField(head + (wide ? 0x3C : 0x30), 2);
  const uint64_t programEnd = programTable + programEntry * programCount;
  const uint64_t sectionEnd = sectionCount == 0 ? 0 : sectionTable + sectionEntry * sectionCount;
  const uint64_t end = programEnd > sectionEnd ? programEnd : sectionEnd;
  return end > UINT32_MAX ? 0 : static_cast<uint32_t>(end);
}

}  // namespace ql
