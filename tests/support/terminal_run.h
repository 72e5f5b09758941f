// Runs a patch file interactively, so that tests can type keys or send
// signals once a prompt has appeared: on a pseudo-terminal, as a user at a
// console would, or with standard input and output on pipes, as in
// `UPDATE.EXE | tee log`.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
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

// What a terminal shows of `seen` with the control sequences taken out (the
// Windows applier under Wine draws on its console with them, and moves the
// cursor over blanks instead of writing them): only the printed characters,
// blanks and line ends dropped, so that texts compare without their blanks.
std::string printedCharacters(const std::string& seen);

// Starts ./UPDATE.EXE in `dir` with `args` and TMP=dir/TMP. After every
// piece of output, `react` sees all output so far, the child and the
// terminal's descriptor, and may write keys or send signals.
TerminalRun runOnTerminal(const std::filesystem::path& dir, const std::vector<std::string>& args,
                          const std::function<void(const std::string&, pid_t, int)>& react);

struct PipeRun {
  std::string seen;          // everything the program printed
  int status = 0;            // as waitpid reports it
  bool keyboardTimedOut = false;  // nothing came for `patience`; input was closed
};

// Starts ./UPDATE.EXE in `dir` with `args`, TMP=dir/TMP and LC_ALL=C (the
// Windows applier through the launcher, its CR LF read back as LF), its
// standard input and output on pipes. After every piece of output, `react`
// sees all output so far and the keyboard pipe, and may write keys. When the
// program prints nothing for `patience`, its input is closed, so that a
// program waiting behind an unseen prompt ends instead of hanging the test.
PipeRun runOnPipes(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const std::function<void(const std::string&, int)>& react,
                   std::chrono::milliseconds patience = std::chrono::milliseconds(20000));

}  // namespace ql::testsupport
