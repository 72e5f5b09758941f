// Standard output, and the end of the process.
#include "platform/posix_layer.h"
#include "platform/posix_platform.h"

#include <unistd.h>

#include <cerrno>

namespace ql {

void PosixPlatform::writeAll(const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t n = write(STDOUT_FILENO, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write to the console is ignored
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

void PosixPlatform::writeOutput(OutputRoute /*route*/, const char* bytes, size_t count,
                                TextCharset charset) {
  // Latin-1 letters of the intro texts become UTF-8 on a UTF-8 console, so
  // that they show as the letters they are. Each character is sent whole.
  // Both routes are written through whatever standard output is: held-back
  // Shared text would reach a pipe or file after later Fresh text, and a
  // prompt still held back would leave the user waiting at an empty
  // screen. What one call brings leaves in one write (a few for long
  // texts) rather than one per byte.
  char encoded[512];
  size_t used = 0;
  const auto send = [&] {
    writeAll(encoded, used);
    used = 0;
  };
  for (size_t i = 0; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (used + 2 > sizeof encoded) send();
    if (charset == TextCharset::Latin1 && utf8Console_ && c >= 0x80) {
      encoded[used++] = static_cast<char>(0xC0 | (c >> 6));
      encoded[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      encoded[used++] = static_cast<char>(c);
    }
  }
  if (used > 0) send();
}

void PosixPlatform::writeLineBreak(OutputRoute route) {
  writeOutput(route, "\n", 1, TextCharset::Host);
}

void PosixPlatform::exitProcess(int status, bool lineOpen) {
  if (lineOpen && isatty(STDOUT_FILENO) == 1) writeAll("\n", 1);
  posix::restoreTerminal();
  _exit(status & 0xFF);
}

}  // namespace ql
