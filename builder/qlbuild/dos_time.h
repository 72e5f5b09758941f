// Time stamps as the applier sets them: DOS packed local date and time.
#pragma once

#include <cstdint>
#include <ctime>

namespace ql::qlbuild {

// The DOS stamp of a moment in local time: time in the low 16 bits (2-second
// steps), date in the high 16 bits. 0, which tells the applier to leave the
// stamp alone, when the moment lies outside 1980 to 2107.
uint32_t dosTimeStamp(std::time_t moment);

}  // namespace ql::qlbuild
