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

struct RunResult {
  int exitStatus = -1;     // the status byte when the child exited normally
  int terminatingSignal = 0;  // non-zero when a signal ended it
  bool timedOut = false;   // killed because it ran past the timeout
  std::string output;      // standard output
  std::string errorOutput; // standard error
};

struct RunRequest {
  std::string program;
  std::vector<std::string> args;  // argument 1 onward
  std::optional<std::string> argv0;  // default: `program`
  std::filesystem::path cwd;         // empty: the test's own
  std::map<std::string, std::string> envAdditions;
  std::vector<std::string> envRemovals;
  std::string stdinBytes;  // what the child reads from standard input
  std::chrono::milliseconds timeout{60000};
};

// Never throws for a failing child; the failure is in the result. Throws
// only when the child cannot be started at all.
RunResult runProcess(const RunRequest& request);

RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd = {},
                     const std::map<std::string, std::string>& envAdditions = {},
                     const std::string& stdinBytes = {});

}  // namespace ql::testsupport
