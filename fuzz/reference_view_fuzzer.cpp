// libFuzzer entry for the reference view target; the target itself is
// shared with the corpus replay test. A broken promise is reported as a
// crash.
#include "fuzz_entry_points.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ql::fuzzing::fuzzReferenceView(data, size)) __builtin_trap();
  return 0;
}
