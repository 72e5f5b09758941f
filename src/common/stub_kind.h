// Which applier a program file is, from its own header: the Windows
// applier is an MZ file whose header leads to a PE header, the DOS applier
// another MZ file, the POSIX applier an ELF file.
#pragma once

#include <cstdint>

#include "common/elf_image.h"
#include "common/mz_image.h"
#include "common/pe_image.h"

namespace ql {

enum class StubKind : uint8_t { Unknown, Posix, Dos, Windows };

inline StubKind stubKindOf(const uint8_t* head, uint32_t count) {
  PeLayout layout;
  if (readPeLayout(head, count, layout)) return StubKind::Windows;
  if (isMzImage(head, count)) return StubKind::Dos;
  if (isElfImage(head, count)) return StubKind::Posix;
  return StubKind::Unknown;
}

// The name a listing shows for the kind.
inline const char* stubKindName(StubKind kind) {
  switch (kind) {
    case StubKind::Posix: return "POSIX";
    case StubKind::Dos: return "DOS";
    case StubKind::Windows: return "Windows";
    case StubKind::Unknown: break;
  }
  return "unknown";
}

// The length of the program image of any of the three kinds; 0 when the
// header tells none.
inline uint32_t programImageLengthOf(const uint8_t* head, uint32_t count) {
  PeLayout layout;
  if (readPeLayout(head, count, layout)) return layout.imageLength;
  if (isMzImage(head, count)) return mzImageLength(head, count);
  return elfImageLength(head, count);
}

}  // namespace ql
