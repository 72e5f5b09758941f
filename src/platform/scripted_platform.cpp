/*
 * Plays console, keyboard and clock from memory: writes append to one ordered list of pieces, and
 * keys fall due by a pause count that both pauseTick and readKey move forward.
 */
#include "platform/scripted_platform.h"

namespace ql {

std::string ScriptedPlatform::output() const {
  std::string all;
  for (const Piece& piece : pieces_) all += piece.text;
  return all;
}

std::string ScriptedPlatform::output(OutputRoute route) const {
  std::string all;
  for (const Piece& piece : pieces_) {
    if (piece.route == route) all += piece.text;
  }
  return all;
}

const char* ScriptedPlatform::environment(const char* name) {
  auto found = environment_.find(name);
  // An unset variable reads as an empty string, never null.
  return found == environment_.end() ? "" : found->second.c_str();
}

const char* ScriptedPlatform::hostTempDirectory() { return tempDirectory.c_str(); }

void ScriptedPlatform::writeOutput(OutputRoute route, const char* bytes, size_t count,
                                   TextCharset) {
  pieces_.push_back({route, std::string(bytes, count)});
}

void ScriptedPlatform::writeLineBreak(OutputRoute route) {
  pieces_.push_back({route, "\n"});
}

bool ScriptedPlatform::keyWaiting() {
  // Only the front key counts: with keys due after 5 and then 0 pauses, none is waiting until the
  // fifth pause.
  return !keys_.empty() && keys_.front().afterPauses <= pauses_;
}

uint8_t ScriptedPlatform::readKey() {
  if (keys_.empty()) return '\r';  // like the end of input
  // Waiting for a key lets the fake clock run until it comes.
  if (keys_.front().afterPauses > pauses_) pauses_ = keys_.front().afterPauses;
  const uint8_t code = keys_.front().code;
  keys_.pop_front();
  return code;
}

void ScriptedPlatform::pauseTick() { ++pauses_; }

// Keeps the low eight bits, as a POSIX exit status does: -1 arrives as 255.
void ScriptedPlatform::exitProcess(int status) { throw ProcessExit{status & 0xFF}; }

}  // namespace ql
