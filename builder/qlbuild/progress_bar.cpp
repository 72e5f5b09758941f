/*
 * Redraws a text bar in place on a terminal and wipes it again, remembering whether one is on
 * screen so that clearing twice, or with nothing drawn, writes nothing.
 */
#include "qlbuild/progress_bar.h"

#include <unistd.h>

namespace ql::qlbuild {

ProgressBar::ProgressBar(std::FILE* stream) : stream_(stream), active_(isatty(fileno(stream)) == 1) {}

ProgressBar::~ProgressBar() { clear(); }

// Carriage return and a fixed width keep the bar on one line.
void ProgressBar::update(size_t filesDone, size_t filesTotal, uint64_t bytesDone, uint64_t bytesTotal) {
  if (!active_) return;
  constexpr int kWidth = 30;
  // Bytes set the fraction; a tree of only empty files falls back to the file count, and with no
  // files at all the bar shows full, so neither division meets a zero.
  const double part = bytesTotal > 0 ? static_cast<double>(bytesDone) / static_cast<double>(bytesTotal)
                                     : (filesTotal > 0 ? static_cast<double>(filesDone) / filesTotal : 1.0);
  const int filled = static_cast<int>(part * kWidth);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  char done[32], total[32];
  formatSize(done, sizeof done, bytesDone);
  formatSize(total, sizeof total, bytesTotal);
  // The trailing spaces cover what a shorter text leaves behind: "1023.0 KiB" to "1.0 MiB" loses
  // three characters.
  std::fprintf(stream_, "\r[%s] %zu/%zu files, %s of %s   ", bar, filesDone, filesTotal, done, total);
  std::fflush(stream_);
  drawn_ = true;
}

void ProgressBar::clear() {
  if (!drawn_) return;
  std::fprintf(stream_, "\r%*s\r", 79, "");
  std::fflush(stream_);
  drawn_ = false;
}

// Units step by 1024 with one decimal from KiB up: 1536 gives "1.5 KiB".
void formatSize(char* out, size_t capacity, uint64_t bytes) {
  if (bytes < 1024) {
    std::snprintf(out, capacity, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1024 * 1024) {
    std::snprintf(out, capacity, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(out, capacity, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
}

}  // namespace ql::qlbuild
