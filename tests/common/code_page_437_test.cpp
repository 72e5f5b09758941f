// The code page 437 tables agree with one another: the applier's
// translation to Latin-1, the DOS console's way back, and the Unicode of
// each upper-half byte that qlbuild encodes and lists by.
#include "common/code_page_437.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(CodePage437, TheTranslationIsAPermutationThatKeepsAsciiButTwoSigns) {
  bool seen[256] = {};
  for (int b = 0; b < 256; ++b) seen[kCodePageTable[b]] = true;
  for (int b = 0; b < 256; ++b) EXPECT_TRUE(seen[b]) << "no byte goes to " << b;
  for (int b = 0; b < 0x80; ++b) {
    if (b == 0x14 || b == 0x15) continue;
    EXPECT_EQ(kCodePageTable[b], b) << b;
  }
  EXPECT_EQ(kCodePageTable[0x14], 0xB6) << "the pilcrow";
  EXPECT_EQ(kCodePageTable[0x15], 0xA7) << "the section sign";
}

TEST(CodePage437, TheConsoleTableUndoesTheTranslation) {
  for (int b = 0; b < 256; ++b) EXPECT_EQ(kLatin1ToCodePage437.bytes[kCodePageTable[b]], b) << b;
}

TEST(CodePage437, ALetterLatin1SharesGoesToItsLatin1Code) {
  int shared = 0;
  for (int k = 0; k < 128; ++k) {
    const char32_t shown = kCodePage437UpperHalf[k];
    if (shown >= 0x100) continue;
    ++shared;
    EXPECT_EQ(kCodePageTable[0x80 + k], shown) << "byte " << 0x80 + k;
  }
  EXPECT_GT(shared, 50) << "the accented letters of the upper half";
}

}  // namespace
}  // namespace ql
