// The applier's entry: banner, command line, the patch opening stage, the
// passes over the target files, the verdict and the exit status.
#pragma once

#include "platform/platform.h"
#include "shell/command_line.h"

namespace ql {

// Runs the whole program on `platform` and ends the process through it.
// `ownPath` is the program's own file in DOS form.
[[noreturn]] void runApplier(Platform& platform, const char* ownPath,
                             const CommandLine& commandLine);

}  // namespace ql
