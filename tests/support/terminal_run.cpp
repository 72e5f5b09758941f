#include "support/terminal_run.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace ql::testsupport {

TerminalRun runOnTerminal(const std::filesystem::path& dir, const std::vector<std::string>& args,
                          const std::function<void(const std::string&, pid_t, int)>& react) {
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) throw std::runtime_error("forkpty failed");
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    setenv("TMP", (dir / "TMP").c_str(), 1);
    std::vector<char*> argv{const_cast<char*>("./UPDATE.EXE")};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv("./UPDATE.EXE", argv.data());
    _exit(121);
  }
  TerminalRun run;
  char buffer[256];
  for (;;) {
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;
    run.seen.append(buffer, static_cast<size_t>(n));
    react(run.seen, child, terminal);
  }
  waitpid(child, &run.status, 0);
  run.settingsReadable = tcgetattr(terminal, &run.settings) == 0;
  close(terminal);
  return run;
}

}  // namespace ql::testsupport
