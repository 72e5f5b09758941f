// The creator's notice and comment as the applier stores them: DOS code page
// 437, at most 1002 bytes, lines separated by a zero byte in the notice and
// by a carriage return in the comment. Vendors write them as UTF-8 files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ql::qlbuild {

inline constexpr size_t kMaxIntroText = 1002;

enum class IntroKind { Notice, Comment };

// A text that cannot be stored; the message names the problem and where it
// is (line and column of the offending character).
class IntroTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The code page 437 byte of a Unicode character, or -1 when the code page
// lacks it. Control characters other than tab have no place in a text and
// give -1 as well.
int codePage437Of(char32_t character);

// Converts a UTF-8 text: line ends (LF, CR LF or CR) become the separator
// of `kind`, trailing line ends are dropped, everything else goes through
// codePage437Of. Throws IntroTextError for bad UTF-8, a character the code
// page lacks, or a result longer than kMaxIntroText.
std::vector<uint8_t> encodeIntroText(std::string_view utf8, IntroKind kind);

// The Unicode character a stored byte stands for, for listing a patch.
char32_t unicodeOf437(uint8_t byte);

}  // namespace ql::qlbuild
