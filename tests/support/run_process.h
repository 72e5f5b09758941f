// Runs a program as a child process with given arguments, working directory,
// environment additions and keyboard input, and captures what it prints.
// End-to-end tests use it to run real patch files the way a user would.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ql::testsupport {

// The Wine build of the process-level tests runs the Windows applier: every
// program that is a Windows executable is started through the launcher that
// QL_WINDOWS_LAUNCHER names (scripts/wine-run), the rest (qlbuild) as they
// are. Cases that cannot run there skip themselves with QL_SKIP_UNDER_WINE.
#ifdef QL_WINDOWS_LAUNCHER
inline constexpr bool kApplierUnderWine = true;
#else
inline constexpr bool kApplierUnderWine = false;
#endif

#define QL_SKIP_UNDER_WINE(reason)                                   \
  do {                                                               \
    if (::ql::testsupport::kApplierUnderWine) GTEST_SKIP() << reason; \
  } while (0)

// The DOS build of the process-level tests runs the DOS applier in DOSBox:
// every DOS program is started through the launcher that QL_DOS_LAUNCHER
// names (scripts/dosbox-run). Cases that cannot run there skip themselves
// with QL_SKIP_UNDER_DOS.
#ifdef QL_DOS_LAUNCHER
inline constexpr bool kApplierUnderDos = true;
#else
inline constexpr bool kApplierUnderDos = false;
#endif

#define QL_SKIP_UNDER_DOS(reason)                                   \
  do {                                                              \
    if (::ql::testsupport::kApplierUnderDos) GTEST_SKIP() << reason; \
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
