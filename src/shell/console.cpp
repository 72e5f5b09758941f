#include "shell/console.h"

namespace ql {
namespace {

constexpr char kCarriageReturn = 13;
constexpr int kKeyWaitPauses = 200;

// "." and ".\" read better as words; a ".\" in front of a name is noise.
void appendReplacement(DosString& result, std::string_view value) {
  if (value == "." || value == ".\\") {
    result.append(fixedText(FixedText::CurrentDirectory));
  } else if (value.size() > 2 && value[0] == '.' && value[1] == '\\') {
    result.append(std::string_view(value.data() + 2, value.size() - 2));
  } else {
    result.append(value);
  }
}

std::string_view valueOf(const DosString* source) {
  return source != nullptr ? source->view() : std::string_view();
}

}  // namespace

// Paths and names as the user reads them on this host: each "\" becomes
// the host's own separator. The catalogue's texts hold no "\" of their
// own, so only what the placeholders put in changes.
void ConsoleWriter::showWithHostSeparators(DosString& text) const {
  if (platform_.hostKind() != HostKind::PosixNames) return;
  DosString shown;
  for (size_t i = 0; i < text.size(); ++i) shown.append(text[i] == '\\' ? '/' : text[i]);
  if (text.wasCut()) shown.markCut();
  text = shown;
}

DosString ConsoleWriter::expandMessage(MessageCode code) const {
  return expandText(messageText(code));
}

DosString ConsoleWriter::expandText(std::string_view text) const {
  DosString result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%' || i + 1 == text.size()) {
      result.append(text[i]);
      continue;
    }
    switch (text[i + 1]) {
      case 'n':
        appendReplacement(result, std::string_view(&kCarriageReturn, 1));
        break;
      case 'p':
        appendReplacement(result, valueOf(sources_.ownPath));
        break;
      case 'm':
        appendReplacement(result, valueOf(sources_.currentFileName));
        break;
      case 's':
        appendReplacement(result, valueOf(sources_.currentSourceDir));
        break;
      default:
        // A lone "%" stands for itself; the next character is read as usual.
        result.append('%');
        continue;
    }
    ++i;
  }
  if constexpr (kHostShowsItsSeparator) showWithHostSeparators(result);
  return result;
}

void ConsoleWriter::printMessage(MessageCode code) {
  writeText(expandMessage(code).view(), OutputRoute::Fresh);
}

void ConsoleWriter::reportMessage(MessageCode code) {
  writeText(expandMessage(code).view(), OutputRoute::Shared);
}

void ConsoleWriter::writeText(std::string_view text, OutputRoute route,
                              TextCharset charset) {
  route_ = route;
  charset_ = charset;
  for (char c : text) feed(c);
  flushPendingWord();
}

void ConsoleWriter::writeLine(std::string_view text, OutputRoute route,
                              TextCharset charset) {
  route_ = route;
  charset_ = charset;
  for (char c : text) feed(c);
  feed(kCarriageReturn);
  flushPendingWord();
}

// Blanks and line ends end a word; everything else, control characters
// included, belongs to the word being collected.
void ConsoleWriter::feed(char c) {
  if (c == ' ') {
    flushPendingWord();
    writeRaw(" ");
    ++outputColumn_;
  } else if (c == kCarriageReturn) {
    flushPendingWord();
    writeLineBreak();
    outputColumn_ = 0;
  } else if (pendingLength_ < static_cast<int>(DosString::kCapacity)) {
    pendingWord_[pendingLength_++] = c;
  }
}

// A word that would pass column 78 starts a new line; words are never split.
void ConsoleWriter::flushPendingWord() {
  if (pendingLength_ == 0) return;
  if (outputColumn_ + pendingLength_ <= kLineWidth) {
    outputColumn_ = static_cast<int16_t>(outputColumn_ + pendingLength_);
  } else {
    writeLineBreak();
    outputColumn_ = static_cast<int16_t>(pendingLength_);
  }
  writeRaw(std::string_view(pendingWord_, static_cast<size_t>(pendingLength_)));
  pendingLength_ = 0;
}

void ConsoleWriter::writeRaw(std::string_view bytes) {
  platform_.writeOutput(route_, bytes.data(), bytes.size(), charset_);
}

void ConsoleWriter::writeLineBreak() { platform_.writeLineBreak(route_); }

bool ConsoleWriter::askYesNo(MessageCode question) {
  reportMessage(question);
  reportMessage(msg::YesNoPrompt);
  platform_.flushOutput();
  // A key typed earlier answers the question: the buffer is not emptied.
  // At the end of input the key is a carriage return, a refusal.
  const uint8_t key = platform_.readKey();
  const char echo = static_cast<char>(key);
  writeLine(std::string_view(&echo, 1), OutputRoute::Shared);
  return key == 'y';
}

// At the end of input no key can come, so the wait ends at once and says
// "ok." as after a key.
void ConsoleWriter::waitForKey() {
  platform_.flushOutput();
  while (platform_.keyWaiting()) platform_.readKey();
  for (int i = 0; i < kKeyWaitPauses; ++i) {
    // An interrupt ends the wait; the caller unwinds.
    if (platform_.pendingInterrupt() != 0) return;
    if (platform_.keyWaiting()) {
      platform_.readKey();
      break;
    }
    if (platform_.inputEnded()) break;
    platform_.pauseTick();
  }
  writeLine(fixedText(FixedText::KeyTaken), OutputRoute::Shared);
}

}  // namespace ql
