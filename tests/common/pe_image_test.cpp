// The PE layout that the Windows stub finds its payload by and qlbuild lists
// signed patches by: the image ends with the last section's raw data, and a
// certificate table counts only where it ends the file.
#include "common/pe_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "format/bytes.h"
#include "format/payload_writer.h"

namespace ql {
namespace {

using builder::Bytes;

using builder::patchU16;
using builder::patchU32;

struct Section {
  uint32_t rawSize;
  uint32_t rawAt;
};

// A PE32+ header at 0x80 with the given sections (SizeOfHeaders 0x400), a
// certificate table entry and `directories` data directories.
Bytes peHeaders(const std::vector<Section>& sections, uint32_t certificateAt,
                uint32_t certificateLength, uint32_t directories = 16) {
  Bytes b(0x400, 0);
  b[0] = 'M';
  b[1] = 'Z';
  patchU32(b, 0x3C, 0x80);
  b[0x80] = 'P';
  b[0x81] = 'E';
  const size_t optional = 0x80 + 24;
  patchU16(b, 0x80 + 6, static_cast<uint16_t>(sections.size()));
  patchU16(b, 0x80 + 20, static_cast<uint16_t>(112 + 8 * directories));
  patchU16(b, optional, 0x20B);
  patchU32(b, optional + 60, 0x400);
  patchU32(b, optional + 108, directories);
  if (directories > 4) {
    patchU32(b, optional + 112 + 32, certificateAt);
    patchU32(b, optional + 112 + 36, certificateLength);
  }
  size_t at = optional + 112 + 8 * directories;
  for (const Section& s : sections) {
    patchU32(b, at + 16, s.rawSize);
    patchU32(b, at + 20, s.rawAt);
    at += 40;
  }
  return b;
}

TEST(PeImage, TheImageEndsWithTheLastSectionsRawData) {
  struct Case {
    const char* name;
    std::vector<Section> sections;
    uint32_t count;  // head bytes given
    uint32_t imageLength;
  };
  const Case cases[] = {
      {"sections in order", {{0x200, 0x400}, {0x600, 0x600}}, 0x400, 0xC00},
      {"the last in the table is not the last in the file", {{0x200, 0x1000}, {0x200, 0x400}}, 0x400, 0x1200},
      {"a section without raw data (.bss) counts for nothing", {{0x200, 0x400}, {0, 0x9000}}, 0x400, 0x600},
      {"no sections: the headers", {}, 0x400, 0x400},
      {"the section table beyond the bytes given", {{0x200, 0x400}, {0x600, 0x600}}, 0x1A0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes head = peHeaders(c.sections, 0, 0);
    PeLayout layout;
    ASSERT_TRUE(readPeLayout(head.data(), c.count, layout));
    EXPECT_EQ(layout.imageLength, c.imageLength);
  }
}

TEST(PeImage, NoPeHeaderIsNoLayout) {
  Bytes notMz = peHeaders({}, 0, 0);
  notMz[0] = 'Z';
  Bytes dosOnly = peHeaders({}, 0, 0);
  dosOnly[0x80] = 'X';
  Bytes pointsAway = peHeaders({}, 0, 0);
  patchU32(pointsAway, 0x3C, 0xFFFFFFF0);
  Bytes unknownMagic = peHeaders({}, 0, 0);
  patchU16(unknownMagic, 0x80 + 24, 0x107);
  for (const Bytes* head : {&notMz, &dosOnly, &pointsAway, &unknownMagic}) {
    PeLayout layout;
    EXPECT_FALSE(readPeLayout(head->data(), static_cast<uint32_t>(head->size()), layout));
  }
  const Bytes real = peHeaders({}, 0, 0);
  PeLayout layout;
  EXPECT_FALSE(readPeLayout(real.data(), 0x40, layout)) << "the bytes given end before the PE header";
}

TEST(PeImage, ACertificateTableCountsWhereItEndsTheFile) {
  constexpr uint32_t kFile = 0x5000;
  struct Case {
    const char* name;
    uint32_t at;
    uint32_t length;
    uint32_t directories;
    uint32_t payloadEnd;
  };
  const Case cases[] = {
      {"unsigned", 0, 0, 16, kFile},
      {"a table that ends the file", 0x4800, 0x800, 16, 0x4800},
      {"a table in front of appended data", 0x2000, 0x800, 16, kFile},
      {"a table that claims more than the file", 0x4800, 0x808, 16, 0},
      {"a table that starts beyond the file", 0x6000, 0x10, 16, 0},
      {"a length that wraps around", 0x4800, 0xFFFFFFF0u, 16, 0},
      {"too few directories for a security entry", 0x4800, 0x800, 4, kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes head = peHeaders({{0x200, 0x400}}, c.at, c.length, c.directories);
    PeLayout layout;
    ASSERT_TRUE(readPeLayout(head.data(), static_cast<uint32_t>(head.size()), layout));
    EXPECT_EQ(appendedDataEnd(layout, kFile), c.payloadEnd);
  }
}

// A signer pads the file to 8 bytes before its table: a Windows patch is
// made a multiple of 8 long so that no padding comes between its trailer
// and the table. Other stubs are copied with the payload right behind.
TEST(PeImage, AWindowsPatchIsAMultipleOfEightBytesLong) {
  const Bytes payload(101, 0xAB);
  for (uint32_t stubSize : {0x600u, 0x601u, 0x607u}) {
    SCOPED_TRACE(stubSize);
    Bytes stub = peHeaders({{stubSize - 0x400, 0x400}}, 0, 0);
    stub.resize(stubSize, 0x90);
    const Bytes patch = builder::attach(stub, payload);
    EXPECT_EQ(patch.size() % 8, 0u);
    EXPECT_TRUE(std::equal(stub.begin(), stub.end(), patch.begin()));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), patch.end() - payload.size()));
    EXPECT_LT(patch.size() - stub.size() - payload.size(), 8u);
  }
  const Bytes elf = {0x7F, 'E', 'L', 'F', 1, 2, 3};
  EXPECT_EQ(builder::attach(elf, payload).size(), elf.size() + payload.size());
}

}  // namespace
}  // namespace ql
