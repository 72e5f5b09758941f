#include "qlbuild/dos_time.h"

namespace ql::qlbuild {

// localtime_r because the applier's DOS clock knows no time zones: a file
// shows the same wall-clock time on the vendor's machine and the user's.
uint32_t dosTimeStamp(std::time_t moment) {
  std::tm local{};
  if (localtime_r(&moment, &local) == nullptr) return 0;
  const int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return 0;
  const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  const uint32_t time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  return (date << 16) | time;
}

}  // namespace ql::qlbuild
