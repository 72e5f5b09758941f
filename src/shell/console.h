// The console writer: every text the applier shows passes through here.
//
// It expands the placeholders of catalogue messages, wraps words so that no
// word starts past column 78, and sends the text down one of the two routes
// to standard output. It also owns the only two keyboard interactions: the
// yes/no question and the wait for any key.
#pragma once

#include <cstdint>
#include <string_view>

#include "dosfs/dos_string.h"
#include "platform/platform.h"
#include "shell/messages.h"

namespace ql {

// The program-wide strings that the placeholders %p, %m and %s show. They
// are owned elsewhere (settings, record reader, pass driver); the writer
// only reads them.
struct PlaceholderSources {
  const DosString* ownPath = nullptr;          // %p
  const DosString* currentFileName = nullptr;  // %m
  const DosString* currentSourceDir = nullptr; // %s
};

class ConsoleWriter {
 public:
  static constexpr int kLineWidth = 78;

  explicit ConsoleWriter(Platform& platform) : platform_(platform) {}
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  void setPlaceholderSources(const PlaceholderSources& sources) { sources_ = sources; }

  // The message's text with its placeholders replaced, cut at the string's
  // capacity; paths and names show the host's separator.
  DosString expandMessage(MessageCode code) const;
  // The same for any text written in the catalogue's placeholder form.
  DosString expandText(std::string_view text) const;
  // A message on the Fresh route.
  void printMessage(MessageCode code);
  // A message on the Shared route.
  void reportMessage(MessageCode code);
  // Text as it stands (no placeholders) through the word wrapper.
  void writeText(std::string_view text, OutputRoute route,
                 TextCharset charset = TextCharset::Host);
  // writeText with a carriage return (a line break) appended.
  void writeLine(std::string_view text, OutputRoute route,
                 TextCharset charset = TextCharset::Host);

  // Asks a question and waits for one key; true only for a lower-case "y".
  // The question is flushed out before the keyboard is read.
  bool askYesNo(MessageCode question);
  // Flushes what is pending, empties the keyboard buffer, waits up to 200
  // pauses for a key (none at the end of input), then writes "ok.".
  void waitForKey();

  int outputColumn() const { return outputColumn_; }

 private:
  void feed(char c);
  void flushPendingWord();
  void writeRaw(std::string_view bytes);
  void writeLineBreak();
  void showWithHostSeparators(DosString& text) const;

  Platform& platform_;
  PlaceholderSources sources_;
  char pendingWord_[DosString::kCapacity];
  int pendingLength_ = 0;
  int16_t outputColumn_ = 0;
  OutputRoute route_ = OutputRoute::Shared;
  TextCharset charset_ = TextCharset::Host;
};

}  // namespace ql
