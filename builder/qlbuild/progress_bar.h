// A one-line progress bar on a terminal: files and bytes done of the new
// tree, redrawn in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ql::qlbuild {

class ProgressBar {
 public:
  // Draws nothing unless `stream` is a terminal.
  explicit ProgressBar(std::FILE* stream);
  ~ProgressBar();

  void update(size_t filesDone, size_t filesTotal, uint64_t bytesDone, uint64_t bytesTotal);
  // Wipes the bar so the lines printed after it start clean.
  void clear();

 private:
  std::FILE* stream_;
  bool active_;
  bool drawn_ = false;
};

// "12.3 KiB", for the bar and the summary.
void formatSize(char* out, size_t capacity, uint64_t bytes);

}  // namespace ql::qlbuild
