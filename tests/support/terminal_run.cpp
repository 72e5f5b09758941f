/*
 * Starts the program under test as a child process, on a pseudo-terminal or on two pipes, and
 * shows its output to a callback that can answer with input. Both runners append each piece they
 * read to the text seen so far and call the callback with the whole of it, so it can look for a
 * prompt that arrived in several pieces. When reading ends they reap the child and keep its wait
 * status. A separate helper reduces terminal output to its visible characters.
 */
#include "support/terminal_run.h"

#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace ql::testsupport {

std::string printedCharacters(const std::string& seen) {
  std::string printed;
  for (size_t i = 0; i < seen.size(); ++i) {
    const char c = seen[i];
    if (c == '\x1b' && i + 1 < seen.size() && seen[i + 1] == '[') {
      // CSI: parameters and intermediates up to the final letter.
      i += 2;
      while (i < seen.size() && !((seen[i] >= '@' && seen[i] <= '~') && seen[i] != '[')) ++i;
      // The scan leaves i on the final letter, and the loop's own ++i steps past it: for ESC [ 2 J
      // it stops at J and goes on behind it. A sequence cut off at the end of the text just ends
      // the loop.
      continue;
    }
    if (c == ' ' || c == '\r' || c == '\n') continue;
    printed += c;
  }
  return printed;
}

TerminalRun runOnTerminal(const std::filesystem::path& dir, const std::vector<std::string>& args,
                          const std::function<void(const std::string&, pid_t, int)>& react) {
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) throw std::runtime_error("forkpty failed");
  if (child == 0) {
    // Exit status 120 means that the directory could not be entered, 121 that the program could
    // not be started.
    if (chdir(dir.c_str()) != 0) _exit(120);
    setenv("TMP", (dir / "TMP").c_str(), 1);
    std::vector<char*> argv{const_cast<char*>("./UPDATE.EXE")};
    if (const char* launcher = windowsLauncher()) {
      // The Windows applier runs under the launcher, on a console that Wine
      // makes of the terminal.
      argv.insert(argv.begin(), const_cast<char*>(launcher));
      setenv("LC_ALL", "C.UTF-8", 1);
    }
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(121);
  }
  TerminalRun run;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    // On Linux a read from the terminal fails with EIO once the child's side is closed, so an
    // error is the normal end here.
    if (n <= 0) break;
    run.seen.append(buffer, static_cast<size_t>(n));
    react(run.seen, child, terminal);
  }
  waitpid(child, &run.status, 0);
  run.settingsReadable = tcgetattr(terminal, &run.settings) == 0;
  close(terminal);
  return run;
}

namespace {

[[noreturn]] void startPatchInChild(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args) {
  if (chdir(dir.c_str()) != 0) _exit(120);
  setenv("TMP", (dir / "TMP").c_str(), 1);
  setenv("LC_ALL", "C", 1);
  std::vector<char*> argv{const_cast<char*>("./UPDATE.EXE")};
  if (const char* launcher = windowsLauncher()) argv.insert(argv.begin(), const_cast<char*>(launcher));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(121);
}

}  // namespace

PipeRun runOnPipes(const std::filesystem::path& dir, const std::vector<std::string>& args,
                   const std::function<void(const std::string&, int)>& react,
                   std::chrono::milliseconds patience) {
  int keyboard[2];
  int screen[2];
  // Close-on-exec keeps the program from inheriting the write end of its own keyboard, which would
  // hide the end of input from it. The copies made by dup2 do not carry the flag and stay open.
  if (pipe2(keyboard, O_CLOEXEC) != 0 || pipe2(screen, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  // A key written after the program ended must fail, not kill the tests.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  sigaction(SIGPIPE, &ignore, &previous);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    dup2(keyboard[0], STDIN_FILENO);
    dup2(screen[1], STDOUT_FILENO);
    startPatchInChild(dir, args);
  }
  close(keyboard[0]);
  close(screen[1]);
  int input = keyboard[1];

  PipeRun run;
  char buffer[256];
  for (;;) {
    struct pollfd output {screen[0], POLLIN, 0};
    const int ready = poll(&output, 1, static_cast<int>(patience.count()));
    if (ready < 0 && errno == EINTR) continue;
    // The first silence only closes the keyboard. A second one finds input at -1 and kills the
    // child below, so with the default patience a mute program lasts 40 seconds.
    if (ready == 0 && input >= 0) {
      run.keyboardTimedOut = true;
      close(input);
      input = -1;
      continue;
    }
    if (ready <= 0) {
      kill(child, SIGKILL);
      break;
    }
    const ssize_t n = read(screen[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.seen.append(buffer, static_cast<size_t>(n));
    if (input >= 0) react(run.seen, input);
  }
  if (input >= 0) close(input);
  close(screen[0]);
  waitpid(child, &run.status, 0);
  sigaction(SIGPIPE, &previous, nullptr);
  if (applierUnderWine()) run.seen = withUnixLineEnds(run.seen);
  return run;
}

}  // namespace ql::testsupport
