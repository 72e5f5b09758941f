// Work spread over threads: items taken in turn from a shared counter, so
// threads that finish early take more, and every result lands in the slot
// of its item, which keeps the output independent of the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ql::qlbuild {

// The cores this process may run on (its affinity mask), at least 1.
unsigned usableCores();

// Calls work(i) for every i below count on up to `threads` threads, the
// calling one among them. The first exception (by item) is thrown again
// once every thread has stopped; items not yet taken are then skipped.
template <class Work>
void forEachParallel(size_t count, unsigned threads, const Work& work) {
  if (count == 0) return;
  if (threads <= 1 || count == 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex guard;
  std::exception_ptr firstError;
  size_t firstErrorItem = count;
  const auto run = [&] {
    for (size_t i; !failed.load() && (i = next.fetch_add(1)) < count;) {
      try {
        work(i);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(guard);
        if (i < firstErrorItem) {
          firstErrorItem = i;
          firstError = std::current_exception();
        }
        failed = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  const size_t helperCount = std::min<size_t>(threads, count) - 1;
  for (size_t k = 0; k < helperCount; ++k) helpers.emplace_back(run);
  run();
  for (std::thread& helper : helpers) helper.join();
  if (firstError) std::rethrow_exception(firstError);
}

}  // namespace ql::qlbuild
