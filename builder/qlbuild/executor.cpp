#include "qlbuild/executor.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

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

// One forEach: its items, the first failure, and how many workers are
// inside it, which the caller waits for before it returns.
struct Executor::Loop {
  Loop(size_t count, const std::function<void(size_t)>& work, bool waits) : count(count), work(work), waits(waits) {}

  // Takes items until none is left or one failed.
  void runItems() {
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
  }

  const size_t count;
  const std::function<void(size_t)>& work;
  const bool waits;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex guard;
  std::exception_ptr firstError;
  size_t firstErrorItem = SIZE_MAX;
  // Workers running items of this loop; under the pool's lock.
  unsigned inside = 0;
  std::condition_variable left;
};

Executor::Executor(unsigned threads) : threads_(std::max(threads, 1u)) {}

Executor::~Executor() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

// A worker counts as idle from its start until it takes an entry, and again
// once it has run it.
void Executor::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    --idle_;
    runQueued(lock, queue_.begin());
    ++idle_;
  }
}

// Entries already queued will take idle workers first.
void Executor::startWorkers(size_t helpers) {
  const size_t free = idle_ > queue_.size() ? idle_ - queue_.size() : 0;
  for (size_t missing = helpers > free ? helpers - free : 0; missing > 0 && workers_.size() + 1 < threads_;
       --missing) {
    workers_.emplace_back([this] { work(); });
    ++idle_;
  }
}

// A thread enters a loop under the pool's lock, as it takes the loop's
// queue entry, so the loop's caller, who takes the entries left out under
// the same lock, knows every thread that will ever be inside it.
void Executor::runQueued(std::unique_lock<std::mutex>& lock, std::deque<std::shared_ptr<Loop>>::iterator entry) {
  const std::shared_ptr<Loop> loop = std::move(*entry);
  queue_.erase(entry);
  ++loop->inside;
  lock.unlock();
  loop->runItems();
  lock.lock();
  if (--loop->inside == 0) loop->left.notify_all();
}

void Executor::forEach(size_t count, unsigned most, const std::function<void(size_t)>& work, bool waits) {
  if (count == 0) return;
  const auto loop = std::make_shared<Loop>(count, work, waits);
  const size_t helpers = std::min<size_t>({most > 0 ? most - 1 : 0, count - 1, threads_ - 1});
  if (helpers > 0) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      startWorkers(helpers);
      queue_.insert(queue_.end(), helpers, loop);
    }
    changed_.notify_all();
  }
  loop->runItems();
  if (helpers > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::erase(queue_, loop);
    loop->left.wait(lock, [&] { return loop->inside == 0; });
  }
  if (loop->firstError) std::rethrow_exception(loop->firstError);
}

void Executor::waitUntil(const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ready()) {
    // A thread that waits takes no item that may wait in turn, so waits
    // never pile up on one thread's stack.
    const auto entry = std::find_if(queue_.begin(), queue_.end(),
                                    [](const std::shared_ptr<Loop>& loop) { return !loop->waits; });
    if (entry == queue_.end()) {
      changed_.wait(lock);
      continue;
    }
    runQueued(lock, entry);
  }
}

void Executor::wake() {
  { const std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

namespace {

std::mutex poolLock;
std::unique_ptr<Executor> pool;

}  // namespace

Executor& executor() {
  const std::lock_guard<std::mutex> lock(poolLock);
  if (!pool) pool = std::make_unique<Executor>(usableCores());
  return *pool;
}

void setExecutorThreads(unsigned threads) {
  const unsigned wanted = threads > 0 ? threads : usableCores();
  const std::lock_guard<std::mutex> lock(poolLock);
  if (pool && pool->threads() == wanted) return;
  pool.reset();
  pool = std::make_unique<Executor>(wanted);
}

}  // namespace ql::qlbuild
