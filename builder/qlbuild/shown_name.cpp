/*
 * Makes arbitrary bytes printable by walking the name once, copying printable ASCII and
 * well-formed UTF-8 and escaping the rest. utf8Length decides how far each step beyond ASCII goes;
 * its 0 means one byte is escaped and the walk resumes at the next.
 */
#include "qlbuild/shown_name.h"

#include <cstdio>

namespace ql::qlbuild {

namespace {

void appendEscaped(std::string& shown, unsigned char c) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(c));
  shown += escaped;
}

}  // namespace

// By the table of well-formed sequences: no overlong form, no surrogate,
// nothing past U+10FFFF.
size_t utf8Length(const std::string& text, size_t at) {
  // Reads past the end give 0, which is no continuation byte, so a truncated sequence fails
  // without a bounds check.
  const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned char lead = byte(at);
  const auto follows = [&](size_t i) { return (byte(i) & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return follows(at + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char second = byte(at + 1);
    // E0 80..9F would encode values below U+0800, and ED A0..BF the surrogates from U+D800.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) return 0;
    return follows(at + 1) && follows(at + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char second = byte(at + 1);
    if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) return 0;
    return follows(at + 1) && follows(at + 2) && follows(at + 3) ? 4 : 0;
  }
  return 0;
}

// Byte by byte, so that the message shows what the name holds.
std::string shownName(const std::string& name) {
  std::string shown;
  for (size_t at = 0; at < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    if (c < 0x80) {
      if (c < 32 || c == 127) {
        appendEscaped(shown, c);
      } else {
        shown += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    const size_t length = utf8Length(name, at);
    // C2 80 to C2 9F are U+0080 to U+009F: well-formed, yet control characters, so both bytes are
    // escaped.
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(name[at + 1]) < 0xA0;
    if (length == 0 || c1) {
      for (size_t i = 0; i < (c1 ? 2 : 1); ++i) appendEscaped(shown, static_cast<unsigned char>(name[at + i]));
      // Skipping just one bad byte keeps what follows: E2 41 is shown as \xE2A.
      at += c1 ? 2 : 1;
      continue;
    }
    shown.append(name, at, length);
    at += length;
  }
  return shown;
}

std::string quotedName(const std::string& name) {
  std::string text = "\"";
  text += shownName(name);
  text += '"';
  return text;
}

}  // namespace ql::qlbuild
