#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/stub_kind.h"

extern char** environ;

namespace ql::testsupport {

namespace {

// Pipes are made close-on-exec so that the child keeps only the copies dup2
// puts on its standard handles.
void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

// The parent's environment with the request's changes; built before fork
// because the child may only call async-signal-safe functions.
std::vector<std::string> childEnvironment(const RunRequest& request) {
  std::set<std::string> replaced(request.envRemovals.begin(), request.envRemovals.end());
  for (const auto& entry : request.envAdditions) replaced.insert(entry.first);
  std::vector<std::string> result;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!replaced.count(name)) result.push_back(entry);
  }
  for (const auto& [name, value] : request.envAdditions) result.push_back(name + "=" + value);
  return result;
}

// Standard input comes from an unlinked temporary file rather than a pipe:
// the child sees all of its keystrokes and then end of input, and the parent
// never blocks on a child that reads nothing.
int stdinFile(const std::string& bytes) {
  FILE* file = tmpfile();
  if (!file) throw std::runtime_error("tmpfile failed");
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    fclose(file);
    throw std::runtime_error("cannot write stdin file");
  }
  fflush(file);
  const int fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
  fclose(file);
  if (fd < 0) throw std::runtime_error("dup failed");
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

std::string withUnixLineEnds(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result += text[i];
  }
  return result;
}

namespace {

// The applier kind of a program file, from its first bytes, as qlbuild
// tells it.
StubKind executableKind(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return StubKind::Unknown;
  uint8_t head[kPeHeadSize] = {};
  const size_t count = fread(head, 1, sizeof head, file);
  fclose(file);
  return stubKindOf(head, static_cast<uint32_t>(count));
}

}  // namespace

namespace {

// The launcher the environment names, else the repository's own (`own`)
// when QL_STUB names a stub of its kind; null when the stub runs as it is.
const char* launcher(const char* variable, bool (*isKind)(const std::string&), const std::string& own) {
  const char* named = std::getenv(variable);
  if (named != nullptr && *named != '\0') return named;
  const char* stub = std::getenv("QL_STUB");
  return stub != nullptr && *stub != '\0' && isKind(stub) ? own.c_str() : nullptr;
}

}  // namespace

const char* windowsLauncher() {
  static const std::string own = std::string(QL_SOURCE_DIR) + "/scripts/wine-run";
  return launcher("QL_WINDOWS_LAUNCHER", isWindowsProgram, own);
}

const char* dosLauncher() {
  static const std::string own = std::string(QL_SOURCE_DIR) + "/scripts/dosbox-run";
  return launcher("QL_DOS_LAUNCHER", isDosProgram, own);
}

bool isWindowsProgram(const std::string& path) { return executableKind(path) == StubKind::Windows; }

bool isDosProgram(const std::string& path) { return executableKind(path) == StubKind::Dos; }

// Reads both output pipes until the child closes them or the deadline passes;
// on timeout the child's whole process group is killed so that nothing it
// started outlives the test.
namespace {

// The launcher of this run for the request's program, or null when it
// runs as it is. A relative program name is the child's, which starts in
// request.cwd.
const char* launcherFor(const RunRequest& request) {
  if (windowsLauncher() == nullptr && dosLauncher() == nullptr) return nullptr;
  const std::filesystem::path named(request.program);
  const std::string path = (named.is_relative() && !request.cwd.empty() ? request.cwd / named : named).string();
  if (windowsLauncher() != nullptr && isWindowsProgram(path)) return windowsLauncher();
  if (dosLauncher() != nullptr && isDosProgram(path)) return dosLauncher();
  return nullptr;
}

RunResult runOnce(const RunRequest& request) {
  const std::vector<std::string> environment = childEnvironment(request);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string argv0 = request.argv0.value_or(request.program);
  std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
  std::string program = request.program;
  const char* launcher = launcherFor(request);
  const bool launched = launcher != nullptr;
  if (launched) {
    // The launcher runs the program, which takes argv0 from its system.
    program = launcher;
    argv = {const_cast<char*>(program.c_str()), const_cast<char*>(request.program.c_str())};
  }
  for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string cwd = request.cwd.string();

  int outPipe[2];
  int errPipe[2];
  makePipe(outPipe);
  makePipe(errPipe);
  const int inFd = stdinFile(request.stdinBytes);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    dup2(inFd, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also from the parent, so the group exists before any kill
  close(inFd);
  close(outPipe[1]);
  close(errPipe[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errorOutput};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }

  // A child that closed its output may still be running; it gets the rest
  // of the deadline to end before it is killed.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timedOut = true;
        kill(-pid, SIGKILL);
      } else {
        usleep(1000);
      }
    }
  }
  result.rawOutput = result.output;
  if (launched) result.output = withUnixLineEnds(result.output);
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.terminatingSignal = WTERMSIG(status);
  return result;
}

}  // namespace

namespace {

// The processes the current test ran, told when it fails, so that a failed
// check of a status or a tree comes with what the program said.
class RunsOfTheTest : public ::testing::EmptyTestEventListener {
 public:
  void note(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.push_back(std::move(text));
  }

 private:
  void OnTestStart(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.clear();
  }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (test.result()->Failed()) {
      for (const std::string& run : runs_) std::fprintf(stderr, "%s\n", run.c_str());
    }
    runs_.clear();
  }

  std::mutex mutex_;
  std::vector<std::string> runs_;
};

RunsOfTheTest& runsOfTheTest() {
  // gtest owns the listener once it is appended.
  static RunsOfTheTest* const runs = [] {
    auto* listener = new RunsOfTheTest;
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
    return listener;
  }();
  return *runs;
}
// Registered before the first test starts.
[[maybe_unused]] const bool kRunsRegistered = (runsOfTheTest(), true);

// The tail of a long text: the end of a run's output tells most.
std::string tailOf(const std::string& text) {
  constexpr size_t kShown = 4000;
  return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

void noteRun(const RunRequest& request, const RunResult& result) {
  std::string text = "[ run ] " + request.program;
  for (const std::string& arg : request.args) text += " " + arg;
  text += result.timedOut ? " (timed out)"
          : result.terminatingSignal != 0 ? " (signal " + std::to_string(result.terminatingSignal) + ")"
                                          : " (exit status " + std::to_string(result.exitStatus) + ")";
  text += "\n--- standard output:\n" + tailOf(result.rawOutput);
  if (!result.errorOutput.empty()) text += "\n--- standard error:\n" + tailOf(result.errorOutput);
  runsOfTheTest().note(std::move(text));
}

}  // namespace

// Every run of the applier prints its banner first; a failed run through
// the launcher that printed nothing at all never reached the program (a
// Wine start-up that failed under load), and is tried once more.
RunResult runProcess(const RunRequest& request) {
  RunResult result = runOnce(request);
  if (windowsLauncher() != nullptr && result.rawOutput.empty() && result.exitStatus != 0 &&
      !result.timedOut && launcherFor(request) != nullptr) {
    result = runOnce(request);
  }
  noteRun(request, result);
  return result;
}

// The child calls only what is safe after a fork beside other threads:
// its environment and arguments are made before.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& additions,
                   const std::filesystem::path& cwd, int output) {
  std::vector<std::string> environment = additions;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const std::string& addition : additions) {
      replaced = replaced || text.rfind(addition.substr(0, addition.find('=') + 1), 0) == 0;
    }
    if (!replaced) environment.push_back(text);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(output >= 0 ? output : devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(120);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(121);
  }
  return child;
}

bool onPath(const std::string& name) {
  return runProcess("/bin/sh", {"-c", "command -v " + name}).exitStatus == 0;
}

// The common form: no argv0 override, no removals, default timeout.
RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const std::map<std::string, std::string>& envAdditions,
                     const std::string& stdinBytes) {
  RunRequest request;
  request.program = program;
  request.args = args;
  request.cwd = cwd;
  request.envAdditions = envAdditions;
  request.stdinBytes = stdinBytes;
  return runProcess(request);
}

}  // namespace ql::testsupport
