// The program headers the stubs find their own image by, and qlbuild tells
// a patch's applier by: ELF for POSIX, MZ for DOS, PE behind MZ for Windows.
#include <gtest/gtest.h>

#include <vector>

#include "common/elf_image.h"
#include "common/mz_image.h"
#include "common/stub_kind.h"
#include "format/bytes.h"

namespace ql {
namespace {

using builder::Bytes;
using builder::patchU16;
using builder::patchU32;

// An ELF header of the given class: the program header table at 0x40 with
// `programs` entries of 0x38 bytes, the section table at `sectionAt` with
// `sections` entries of 0x40 bytes.
Bytes elfHeader(bool wide, uint32_t sectionAt, uint16_t programs, uint16_t sections) {
  Bytes b(0x80, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F';
  b[4] = wide ? 2 : 1;
  b[5] = 1;
  patchU32(b, wide ? 0x20 : 0x1C, 0x40);
  patchU32(b, wide ? 0x28 : 0x20, sectionAt);
  patchU16(b, wide ? 0x36 : 0x2A, 0x38);
  patchU16(b, wide ? 0x38 : 0x2C, programs);
  patchU16(b, wide ? 0x3A : 0x2E, 0x40);
  patchU16(b, wide ? 0x3C : 0x30, sections);
  return b;
}

Bytes mzHeader(uint16_t lastPage, uint16_t pages) {
  Bytes b(0x40, 0);
  b[0] = 'M', b[1] = 'Z';
  patchU16(b, kMzLastPageBytes, lastPage);
  patchU16(b, kMzPageCount, pages);
  return b;
}

// An MZ header that leads to a PE32 header with an empty section table.
Bytes peHeader() {
  Bytes b = mzHeader(0, 1);
  b.resize(0x200, 0);
  patchU32(b, 0x3C, 0x40);
  b[0x40] = 'P', b[0x41] = 'E';
  patchU16(b, 0x40 + 20, 96);
  patchU16(b, 0x40 + 24, 0x10B);
  patchU32(b, 0x40 + 24 + 60, 0x200);
  return b;
}

uint32_t size(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

TEST(ProgramImage, AnElfImageEndsWithItsLaterTable) {
  struct Case {
    const char* name;
    Bytes head;
    uint32_t length;
  };
  Bytes bigEndian = elfHeader(true, 0x1000, 1, 2);
  bigEndian[5] = 2;
  Bytes unknownClass = elfHeader(true, 0x1000, 1, 2);
  unknownClass[4] = 3;
  const Case cases[] = {
      {"64-bit: the section table last", elfHeader(true, 0x1000, 2, 3), 0x1000 + 3 * 0x40},
      {"32-bit: the section table last", elfHeader(false, 0x800, 1, 1), 0x800 + 0x40},
      {"no sections: the program header table", elfHeader(true, 0x1000, 4, 0), 0x40 + 4 * 0x38},
      {"big-endian is no image of ours", bigEndian, 0},
      {"an unknown class", unknownClass, 0},
      {"no ELF at all", mzHeader(0, 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elfImageLength(c.head.data(), size(c.head)), c.length);
  }
  const Bytes cut = elfHeader(true, 0x1000, 2, 3);
  EXPECT_EQ(elfImageLength(cut.data(), 32), 0u) << "fewer bytes than the header";
}

TEST(ProgramImage, AnMzImageIsItsPagesTheLastOnePartly) {
  struct Case {
    uint16_t lastPage;
    uint16_t pages;
    uint32_t length;
  };
  const Case cases[] = {{0, 3, 3 * 512}, {100, 3, 2 * 512 + 100}, {511, 1, 511}, {0, 0, 0}, {512, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lastPage << " bytes in the last of " << c.pages << " pages");
    const Bytes head = mzHeader(c.lastPage, c.pages);
    EXPECT_EQ(mzImageLength(head.data(), size(head)), c.length);
  }
  const Bytes head = mzHeader(0, 3);
  EXPECT_EQ(mzImageLength(head.data(), 4), 0u) << "fewer bytes than the page count";
}

TEST(ProgramImage, TheHeaderTellsWhichApplierAStubIs) {
  struct Case {
    Bytes head;
    StubKind kind;
    const char* name;
    uint32_t imageLength;
  };
  const Case cases[] = {
      {elfHeader(true, 0x1000, 1, 1), StubKind::Posix, "POSIX", 0x1040},
      {mzHeader(0, 2), StubKind::Dos, "DOS", 1024},
      {peHeader(), StubKind::Windows, "Windows", 0x200},
      {Bytes(0x40, 'x'), StubKind::Unknown, "unknown", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stubKindOf(c.head.data(), size(c.head)), c.kind);
    EXPECT_STREQ(stubKindName(c.kind), c.name);
    EXPECT_EQ(programImageLengthOf(c.head.data(), size(c.head)), c.imageLength);
  }
}

}  // namespace
}  // namespace ql
