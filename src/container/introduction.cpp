#include "container/introduction.h"

#include "container/container_reader.h"

namespace ql {
namespace {

// A creator may stop the translation with "#%": what follows it is shown as
// stored.
void translateNotice(uint8_t* text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] == '#' && i + 1 < length && text[i + 1] == '%') return;
    text[i] = kCodePageTable[text[i]];
  }
}

// One byte at a time, so the intro texts wrap at the character where the
// line is full. Zero bytes separate the notice's lines.
void showNotice(ConsoleWriter& console, const uint8_t* text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] == 0) {
      console.writeLine("", OutputRoute::Shared);
    } else {
      const char c = static_cast<char>(text[i]);
      console.writeText(std::string_view(&c, 1), OutputRoute::Shared, TextCharset::Latin1);
    }
  }
}

void showComment(ConsoleWriter& console, const uint8_t* comment, uint32_t length) {
  console.printMessage(msg::CommentFollows);
  for (uint32_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(kCodePageTable[comment[i]]);
    if (c == '\r') {
      console.writeLine("", OutputRoute::Fresh);
    } else {
      console.writeText(std::string_view(&c, 1), OutputRoute::Fresh, TextCharset::Latin1);
    }
  }
}

}  // namespace

MessageCode showIntroduction(ContainerContext& context) {
  const PatchHeader& header = context.patch.header;
  uint8_t notice[kIntroBufferSize];
  uint8_t comment[kIntroBufferSize];
  // Longer texts would not fit the buffers; such a header is no patch of ours.
  if (header.textLength > kIntroBufferSize || header.commentLength > kIntroBufferSize) {
    return msg::NoPatchFile;
  }
  if (!readContainer(context, notice, header.textLength) ||
      !readContainer(context, comment, header.commentLength)) {
    return msg::NoPatchFile;
  }
  context.patch.introEndPosition =
      static_cast<uint32_t>(context.pool.filePosition(context.patch.containerFile));
  translateNotice(notice, header.textLength);

  ConsoleWriter& console = context.console;
  console.writeLine("", OutputRoute::Fresh);
  showNotice(console, notice, header.textLength);
  if (header.commentLength == 0) {
    console.reportMessage(msg::PressAnyKey);
    console.waitForKey();
    console.writeLine("", OutputRoute::Shared);
  } else {
    showComment(console, comment, header.commentLength);
  }
  if (context.platform.pendingInterrupt() != 0) return msg::Interrupted;
  const bool asks = header.commentLength > 0 && (header.flags & kFlagNoConfirmation) == 0;
  const bool agreed = !asks || console.askYesNo(msg::ApplyQuestion);
  // A signal during the question is no answer to it.
  if (context.platform.pendingInterrupt() != 0) return msg::Interrupted;
  return agreed ? msg::Ok : msg::ApplyDenied;
}

}  // namespace ql
