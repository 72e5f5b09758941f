// Runs a patch file on a pseudo-terminal, as a user at a console would, so
// that tests can type keys or send signals once a prompt has appeared.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ql::testsupport {

struct TerminalRun {
  std::string seen;              // everything the program printed
  int status = 0;                // as waitpid reports it
  bool settingsReadable = false; // whether `settings` could be read
  struct termios settings {};    // the terminal's settings once the program ended
};

// Starts ./UPDATE.EXE in `dir` with `args` and TMP=dir/TMP. After every
// piece of output, `react` sees all output so far, the child and the
// terminal's descriptor, and may write keys or send signals.
TerminalRun runOnTerminal(const std::filesystem::path& dir, const std::vector<std::string>& args,
                          const std::function<void(const std::string&, pid_t, int)>& react);

}  // namespace ql::testsupport
