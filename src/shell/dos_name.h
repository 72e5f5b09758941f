// The DOS 8.3 name rule, applied to the command-line paths and to every name
// read from a patch.
#pragma once

#include <string_view>

#include "shell/console.h"

namespace ql {

// True when every component has at most 8 characters before its one dot and
// at most 3 after it. Only "\" separates components.
bool isDosName(std::string_view path);

// Prints message 41 for a name that breaks the rule; the caller goes on.
void warnIfNotDosName(ConsoleWriter& console, std::string_view name);

}  // namespace ql
