// Runs a program as a child process with given arguments, working directory,
// environment additions and keyboard input, and captures what it prints.
// End-to-end tests use it to run real patch files the way a user would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ql::testsupport {

// The process-level tests run once more against the Windows applier under
// Wine and the DOS applier in DOSBox: the same test program, with QL_STUB
// naming that stub. Every Windows or DOS program is then started through
// its launcher, scripts/wine-run or scripts/dosbox-run (QL_WINDOWS_LAUNCHER
// or QL_DOS_LAUNCHER names another); the rest (qlbuild) run as they are.
// Null when the stub runs as it is.
const char* windowsLauncher();
const char* dosLauncher();
inline bool applierUnderWine() { return windowsLauncher() != nullptr; }
inline bool applierUnderDos() { return dosLauncher() != nullptr; }

// Cases that cannot run under a launcher skip themselves with these; cases
// of one host alone with QL_ONLY_UNDER_WINE or QL_ONLY_UNDER_DOS.
#define QL_SKIP_UNDER_WINE(reason)                                    \
  do {                                                                \
    if (::ql::testsupport::applierUnderWine()) GTEST_SKIP() << reason; \
  } while (0)
#define QL_SKIP_UNDER_DOS(reason)                                    \
  do {                                                               \
    if (::ql::testsupport::applierUnderDos()) GTEST_SKIP() << reason; \
  } while (0)
#define QL_ONLY_UNDER_WINE()                                                                     \
  do {                                                                                           \
    if (!::ql::testsupport::applierUnderWine()) GTEST_SKIP() << "runs the Windows applier alone"; \
  } while (0)
#define QL_ONLY_UNDER_DOS()                                                                  \
  do {                                                                                       \
    if (!::ql::testsupport::applierUnderDos()) GTEST_SKIP() << "runs the DOS applier alone"; \
  } while (0)

struct RunResult {
  int exitStatus = -1;     // the status byte when the child exited normally
  int terminatingSignal = 0;  // non-zero when a signal ended it
  bool timedOut = false;   // killed because it ran past the timeout
  std::string output;      // standard output (a Windows or DOS program's CR LF as LF)
  std::string rawOutput;   // standard output exactly as written
  std::string errorOutput; // standard error
};

struct RunRequest {
  std::string program;
  std::vector<std::string> args;  // argument 1 onward
  std::optional<std::string> argv0;  // default: `program`; Wine sets its own
  std::filesystem::path cwd;         // empty: the test's own
  std::map<std::string, std::string> envAdditions;
  std::vector<std::string> envRemovals;
  std::string stdinBytes;  // what the child reads from standard input
  std::chrono::milliseconds timeout{60000};
};

// True when the file is a Windows executable: "MZ" and, where that header
// points, "PE\0\0" (a DOS program has the first but not the second).
bool isWindowsProgram(const std::string& path);
// True when the file is a DOS executable: "MZ" without the "PE\0\0".
bool isDosProgram(const std::string& path);

// The text with each CR LF read as one line feed.
std::string withUnixLineEnds(const std::string& text);

// Starts a child without waiting for it: `argv` (looked up on the PATH)
// with the test's environment plus `additions` ("NAME=value"), in `cwd`
// (empty: the test's own), standard input and error on /dev/null and
// standard output on `output` (or /dev/null when -1). The child's id.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& additions,
                   const std::filesystem::path& cwd, int output = -1);

// True when `name` is a program on the PATH (`command -v` finds it).
bool onPath(const std::string& name);

// Never throws for a failing child; the failure is in the result. Throws
// only when the child cannot be started at all.
RunResult runProcess(const RunRequest& request);

RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd = {},
                     const std::map<std::string, std::string>& envAdditions = {},
                     const std::string& stdinBytes = {});

}  // namespace ql::testsupport
