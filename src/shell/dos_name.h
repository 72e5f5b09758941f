// The DOS 8.3 name rule. A DOS host applies it to the command-line paths and
// to every name read from a patch; hosts with long names take any name.
#pragma once

#include <string_view>

#include "platform/platform.h"
#include "shell/console.h"

namespace ql {

// True when every component has at most 8 characters before its one dot and
// at most 3 after it. Only "\" separates components; "." and ".." are whole
// components that name directories and always pass.
bool isDosName(std::string_view path);

// True when the host can address the path: any path on a host with long
// names, an 8.3 path on DOS.
bool hostTakesName(const Platform& platform, std::string_view path);

// Prints message 41 when the host cannot address a name read from the
// patch; the caller goes on with the name either way.
void warnIfNotDosName(ConsoleWriter& console, const Platform& platform, std::string_view name);

}  // namespace ql
