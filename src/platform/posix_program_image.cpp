// The length of the program's own ELF image, behind which the payload lies.
#include "common/elf_image.h"
#include "platform/posix_platform.h"

namespace ql {

// The ELF reader of src/common tells where the image ends; the payload
// always lies behind it.
uint32_t PosixPlatform::programImageLength(const uint8_t* head, uint32_t count) {
  return elfImageLength(head, count);
}

}  // namespace ql
