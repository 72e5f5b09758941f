// Names as qlbuild's messages and listings show them. A name comes from a
// host file system, an archive or a patch and may hold any bytes; printed
// raw, a control character would act on the terminal or break a one-line
// message in two.
#pragma once

#include <cstddef>
#include <string>

namespace ql::qlbuild {

// The name with each control character (C0, DEL, and C1 written in UTF-8)
// and each byte that is not part of well-formed UTF-8 as \xNN.
std::string shownName(const std::string& name);
// shownName in double quotes, as messages name things.
std::string quotedName(const std::string& name);

// The length of the well-formed UTF-8 sequence of two to four bytes at
// text[at], or 0 (also for a byte below 0x80).
size_t utf8Length(const std::string& text, size_t at);

}  // namespace ql::qlbuild
