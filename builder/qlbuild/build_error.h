// The one failure qlbuild reports to its user: bad input or a patch it could
// not prove correct. Its message is complete and printed as it is, and its
// status is the program's exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace ql::qlbuild {

// qlbuild's exit statuses besides 0; a pipeline tells the cases apart by them.
enum ExitStatus : int {
  kExitFailed = 1,      // a delta or the written patch failed its check
  kExitUsage = 2,       // the command line is wrong
  kExitBadInput = 3,    // an input cannot be read, or is refused
  kExitWriteFailed = 4  // the patch cannot be written
};

class BuildError : public std::runtime_error {
 public:
  explicit BuildError(const std::string& message, ExitStatus status = kExitBadInput)
      : std::runtime_error(message), status_(status) {}
  ExitStatus status() const { return status_; }

 private:
  ExitStatus status_;
};

}  // namespace ql::qlbuild
