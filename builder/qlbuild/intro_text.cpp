#include "qlbuild/intro_text.h"

#include <cstdio>
#include <string>

#include "common/code_page_437.h"

namespace ql::qlbuild {

namespace {

// Code page 437 shows bytes 0x14 and 0x15 as these two signs, and the
// applier's table turns them into their Latin-1 codes.
constexpr char32_t kPilcrow = U'¶';
constexpr char32_t kSection = U'§';

// Reads one UTF-8 sequence at `i`, advancing it; -1 for a malformed one.
int64_t nextCodePoint(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  size_t extra = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    value = lead & 0x07;
  } else {
    return -1;
  }
  if (i + extra >= text.size()) return -1;
  for (size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return -1;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  i += extra + 1;
  return value;
}

// "line 3, column 7" for messages, counting characters, not bytes.
std::string where(size_t line, size_t column) {
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// ASCII maps to itself, the upper half is searched in the table.
int codePage437Of(char32_t character) {
  if (character == U'\t' || (character >= 0x20 && character < 0x7F)) return static_cast<int>(character);
  if (character == kPilcrow) return 0x14;
  if (character == kSection) return 0x15;
  for (int k = 0; k < 128; ++k) {
    if (kCodePage437UpperHalf[k] == character) return 0x80 + k;
  }
  return -1;
}

char32_t unicodeOf437(uint8_t byte) {
  if (byte >= 0x80) return kCodePage437UpperHalf[byte - 0x80];
  if (byte == 0x14) return kPilcrow;
  if (byte == 0x15) return kSection;
  return byte;
}

// Every line end becomes the block's separator (CR LF counts once), and a
// last line without one gets one: the applier ends a line only at a
// separator, so what it prints next would otherwise run on in that line.
std::vector<uint8_t> encodeIntroText(std::string_view utf8, IntroKind kind) {
  const uint8_t separator = kind == IntroKind::Notice ? 0x00 : 0x0D;
  std::vector<uint8_t> out;
  bool lineOpen = false;
  size_t line = 1, column = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    if (utf8[i] == '\r' || utf8[i] == '\n') {
      if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
      ++i;
      out.push_back(separator);
      lineOpen = false;
      ++line;
      column = 0;
      continue;
    }
    ++column;
    const int64_t character = nextCodePoint(utf8, i);
    if (character < 0) throw IntroTextError("malformed UTF-8 at " + where(line, column));
    const int code = codePage437Of(static_cast<char32_t>(character));
    if (code < 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(character));
      throw IntroTextError("character " + std::string(hex) + " at " + where(line, column) +
                           " has no place in DOS code page 437");
    }
    out.push_back(static_cast<uint8_t>(code));
    lineOpen = true;
  }
  if (lineOpen) out.push_back(separator);
  if (out.size() > kMaxIntroText) {
    throw IntroTextError("text is " + std::to_string(out.size()) + " bytes in code page 437, more than the " +
                         std::to_string(kMaxIntroText) + " the applier can show");
  }
  return out;
}

}  // namespace ql::qlbuild
