// One pool of worker threads for all of the builder's parallel work: the
// files of a tree, the parts of one file's scan, the estimates and the
// payload's parts. A loop hands its items out from a shared counter, so
// threads that finish early take more, and every result lands in the slot
// of its item, which keeps the output independent of the thread count.
// A loop started inside another loop's item asks the same pool for help
// and runs its items on its own thread when none is free, so no more
// threads than the pool's ever work at once, however loops nest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ql::qlbuild {

// The cores this process may run on (its affinity mask), at least 1.
unsigned usableCores();

class Executor {
 public:
  // `threads` work at once: the caller of a loop and threads - 1 workers.
  // A worker is started only when a loop asks for more help than the idle
  // workers can give, so a small build runs on the few threads it uses.
  explicit Executor(unsigned threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  unsigned threads() const { return threads_; }

  // Calls work(i) for every i below count, on the calling thread and on up
  // to most - 1 of the pool's workers that are free. The first exception
  // (by item) is thrown again once every item taken has finished; items
  // not yet taken are then skipped. `waits`: the items may call waitUntil.
  void forEach(size_t count, unsigned most, const std::function<void(size_t)>& work, bool waits = false);

  // Blocks until ready() holds, running queued loop items meanwhile, so
  // that a thread waiting for memory still helps the loops that run.
  // ready() is asked under the pool's lock; whatever makes it true calls
  // wake() afterwards.
  void waitUntil(const std::function<bool()>& ready);
  void wake();

 private:
  struct Loop;

  void work();
  // Runs the items of the loop of a queue entry, which it takes out;
  // called and returns with `lock` held.
  void runQueued(std::unique_lock<std::mutex>& lock, std::deque<std::shared_ptr<Loop>>::iterator entry);

  // Starts workers until `helpers` of them are free for a loop's entries,
  // up to threads - 1 in all; with mutex_ held.
  void startWorkers(size_t helpers);

  const unsigned threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Loop>> queue_;  // one entry per worker a loop asks for
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;  // workers waiting for an entry, or started and not yet waiting
};

// The builder's pool, made on first use with a thread per usable core.
Executor& executor();

// Makes the builder's pool anew with `threads` threads (0: one per usable
// core); only while no loop runs on it.
void setExecutorThreads(unsigned threads);

// executor().forEach with the item type of the caller's lambda.
template <class Work>
void forEachParallel(size_t count, unsigned threads, const Work& work) {
  if (count == 0) return;
  if (threads <= 1 || count == 1) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  executor().forEach(count, threads, [&work](size_t i) { work(i); });
}

}  // namespace ql::qlbuild
