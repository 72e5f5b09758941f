// The command line: Patchname.exe [path] [path2] [-t] [-auto] [-h]
#pragma once

#include "shell/console.h"
#include "shell/settings.h"

namespace ql {

struct CommandLine {
  int count = 0;                      // arguments 1 to count
  const char* const* arguments = nullptr;  // arguments[0] is argument 1
};

// Sets sourcePath, destinationPath and testOnly. An unrecognised option is
// stored in `rejectedOption` (shown by %s) before code 28 is returned.
// "-h" prints the usage and ends the process with status 0.
MessageCode parseCommandLine(const CommandLine& commandLine, Settings& settings,
                             DosString& rejectedOption, ConsoleWriter& console,
                             Platform& platform);

// Prints the usage and ends the process with `status`.
[[noreturn]] void showUsageAndExit(ConsoleWriter& console, Platform& platform, int status);

}  // namespace ql
