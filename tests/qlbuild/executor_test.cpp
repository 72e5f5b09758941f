// The builder's one pool: every item runs once into its own slot, nested
// loops never put more threads to work than the pool has, the first
// failure by item comes back, and a thread waiting for memory helps.
#include "qlbuild/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ql::qlbuild {
namespace {

// Counts the threads inside items at once, and the most ever seen.
struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void enter() {
    const int inside = ++now;
    for (int seen = most.load(); inside > seen && !most.compare_exchange_weak(seen, inside);) {
    }
  }
  void leave() { --now; }
};

TEST(QlbuildExecutor, EveryItemRunsOnceIntoItsSlot) {
  Executor pool(4);
  for (const unsigned most : {1u, 2u, 4u, 16u}) {
    std::vector<int> slots(1000, 0);
    pool.forEach(slots.size(), most, [&](size_t i) { slots[i] += static_cast<int>(i) + 1; });
    for (size_t i = 0; i < slots.size(); ++i) ASSERT_EQ(slots[i], static_cast<int>(i) + 1) << "most " << most;
  }
}

// Loops inside loops (a tree's files, each with its scan's parts) share the
// pool's threads instead of starting their own.
TEST(QlbuildExecutor, NestedLoopsStayWithinThePoolsThreads) {
  Executor pool(3);
  Occupancy busy;
  std::atomic<int> inner{0};
  pool.forEach(6, 3, [&](size_t) {
    pool.forEach(8, 3, [&](size_t) {
      busy.enter();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++inner;
      busy.leave();
    });
  });
  EXPECT_EQ(inner.load(), 48);
  EXPECT_LE(busy.most.load(), 3);
  EXPECT_GE(busy.most.load(), 2);
}

// The threads of this process, by its task directory.
size_t processThreads() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A pool starts its workers as loops need them: none for a loop run on one
// thread, two for a loop that takes three at once, none more for a second
// such loop, and as many as a loop needs that keeps eight threads inside
// at once (each item waits until all eight are in), never more than the
// pool's threads.
TEST(QlbuildExecutor, WorkersStartOnlyWhenALoopNeedsThem) {
  const size_t before = processThreads();
  Executor pool(8);
  pool.forEach(100, 1, [](size_t) {});
  EXPECT_EQ(processThreads(), before);
  for (int round = 0; round < 2; ++round) {
    pool.forEach(30, 3, [](size_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    EXPECT_EQ(processThreads(), before + 2) << round;
  }
  std::atomic<int> inside{0};
  pool.forEach(8, 8, [&](size_t) {
    ++inside;
    while (inside.load() < 8) std::this_thread::yield();
  });
  EXPECT_EQ(processThreads(), before + 7);
  pool.forEach(64, 16, [](size_t) {});
  EXPECT_EQ(processThreads(), before + 7);
}

// Of two failing items the lower one's exception comes back, whichever
// thread failed first.
TEST(QlbuildExecutor, TheFirstFailureByItemComesBack) {
  Executor pool(4);
  for (int round = 0; round < 20; ++round) {
    try {
      pool.forEach(200, 4, [&](size_t i) {
        if (i == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i == 7 || i == 8) throw std::runtime_error("item " + std::to_string(i));
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "item 7");
    }
  }
}

// A thread that waits (for memory, in the builder) runs the queued items of
// other loops, so one large file still gets the pool's threads while the
// small ones wait for it.
TEST(QlbuildExecutor, AWaitingThreadHelpsTheLoopsThatRun) {
  Executor pool(2);
  std::mutex lock;
  bool done = false;
  std::atomic<int> innerItems{0};
  std::vector<std::thread::id> innerThreads(64);
  pool.forEach(2, 2, [&](size_t k) {
    if (k == 0) {
      pool.forEach(innerThreads.size(), 2, [&](size_t i) {
        innerThreads[i] = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++innerItems;
      });
      {
        const std::lock_guard<std::mutex> guard(lock);
        done = true;
      }
      pool.wake();
    } else {
      pool.waitUntil([&] {
        const std::lock_guard<std::mutex> guard(lock);
        return done;
      });
    }
  }, true);
  EXPECT_EQ(innerItems.load(), 64);
  size_t others = 0;
  for (const std::thread::id& id : innerThreads) others += id != innerThreads.front() ? 1 : 0;
  EXPECT_GT(others, 0u) << "the waiting thread took no item";
}

TEST(QlbuildExecutor, UsableCoresFollowTheAffinityMask) {
  EXPECT_GE(usableCores(), 1u);
  EXPECT_LE(usableCores(), std::thread::hardware_concurrency() > 0 ? std::thread::hardware_concurrency() : 1u);
}

}  // namespace
}  // namespace ql::qlbuild
