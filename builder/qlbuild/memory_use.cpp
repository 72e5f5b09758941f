/*
 * Reads the process's own memory figures from Linux's /proc and turns them into bytes, giving 0
 * for a figure that could not be read.
 */
#include "qlbuild/memory_use.h"

#include <unistd.h>

#include <cstdio>

namespace ql::qlbuild {

// statm's second field: resident pages.
uint64_t residentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const bool read = std::fscanf(statm, "%llu %llu", &size, &resident) == 2;
  std::fclose(statm);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // For example, 2560 resident pages of 4096 bytes are 10485760 bytes.
  return read && pageSize > 0 ? resident * static_cast<uint64_t>(pageSize) : 0;
}

// The status file's VmHWM line, in kB.
uint64_t peakResidentBytes() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  unsigned long long kilobytes = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %llu kB", &kilobytes) == 1) break;
  }
  std::fclose(status);
  // Without a matching line kilobytes is still 0, and so is the result.
  return kilobytes * 1024;
}

}  // namespace ql::qlbuild
