#include "qlbuild/parallel.h"

#include <sched.h>

namespace ql::qlbuild {

// A process started under taskset sees fewer cores than the machine has;
// threads beyond those would only take turns.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

}  // namespace ql::qlbuild
