// The scripted test double of the host layer.
//
// Files are the host's own (tests work in scratch directories), but the
// console, the keyboard, the clock, the environment and the process exit are
// scripted: keys are given in advance, each pause advances a fake clock at
// once, output is captured piece by piece with its route, and exitProcess
// throws instead of ending the test binary.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/posix_platform.h"

namespace ql {

// Thrown by ScriptedPlatform::exitProcess; carries the exit status.
struct ProcessExit {
  int status;
};

class ScriptedPlatform : public PosixPlatform {
 public:
  struct Piece {
    OutputRoute route;
    std::string text;
  };

  // A key that becomes available once `afterPauses` pauses have passed.
  void pressKey(uint8_t code, int afterPauses = 0) { keys_.push_back({code, afterPauses}); }
  void setEnvironment(const std::string& name, const std::string& value) {
    environment_[name] = value;
  }

  // Everything written, in write order, line breaks as "\n".
  std::string output() const;
  // Only what went down one route.
  std::string output(OutputRoute route) const;
  const std::vector<Piece>& pieces() const { return pieces_; }
  int pauses() const { return pauses_; }
  int keysLeft() const { return static_cast<int>(keys_.size()); }

  const char* environment(const char* name) override;
  const char* hostTempDirectory() override;
  void writeOutput(OutputRoute route, const char* bytes, size_t count,
                   TextCharset charset) override;
  void writeLineBreak(OutputRoute route) override;
  bool keyWaiting() override;
  uint8_t readKey() override;
  void pauseTick() override;
  [[noreturn]] void exitProcess(int status) override;

  std::string tempDirectory = "/tmp";

 private:
  struct Key {
    uint8_t code;
    int afterPauses;
  };
  std::deque<Key> keys_;
  std::map<std::string, std::string> environment_;
  std::vector<Piece> pieces_;
  int pauses_ = 0;
};

}  // namespace ql
