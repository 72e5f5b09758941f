#include "platform/posix_sync_workers.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>

namespace ql::posix_sync {
namespace {

// Four syncs under way cover a run's staged files and directories; more
// threads only contend for the same journal commits.
constexpr int kWorkers = 4;
constexpr int kQueueSize = 32;
// A worker only calls fsync and close.
constexpr size_t kWorkerStack = 64 * 1024;

// The queue and what the workers report back, under one lock.
struct SyncQueue {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work = PTHREAD_COND_INITIALIZER;  // a descriptor waits
  pthread_cond_t room = PTHREAD_COND_INITIALIZER;  // a place in the queue is free
  pthread_cond_t idle = PTHREAD_COND_INITIALIZER;  // nothing queued, nothing under way
  int descriptors[kQueueSize] = {};
  int head = 0;
  int queued = 0;
  int underWay = 0;
  int workers = 0;
  bool started = false;
  bool failed = false;
};

SyncQueue gQueue;

void* syncWorker(void*) {
  SyncQueue& queue = gQueue;
  pthread_mutex_lock(&queue.lock);
  for (;;) {
    while (queue.queued == 0) pthread_cond_wait(&queue.work, &queue.lock);
    const int descriptor = queue.descriptors[queue.head];
    queue.head = (queue.head + 1) % kQueueSize;
    --queue.queued;
    ++queue.underWay;
    pthread_cond_signal(&queue.room);
    pthread_mutex_unlock(&queue.lock);
    const bool synced = fsync(descriptor) == 0;
    close(descriptor);
    pthread_mutex_lock(&queue.lock);
    --queue.underWay;
    if (!synced) queue.failed = true;
    if (queue.queued == 0 && queue.underWay == 0) pthread_cond_broadcast(&queue.idle);
  }
  return nullptr;
}

// Starts the workers once, under the queue's lock. New threads take the
// creating thread's signal mask, so every signal is blocked for the time
// of their creation. Fewer workers than asked for still work; none at all
// leaves the syncs to the caller.
void startWorkers(SyncQueue& queue) {
  if (queue.started) return;
  queue.started = true;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  const bool attributed = pthread_attr_init(&attributes) == 0;
  if (attributed) {
    const size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attributes, kWorkerStack > least ? kWorkerStack : least);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  }
  for (int i = 0; i < kWorkers; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, attributed ? &attributes : nullptr, syncWorker, nullptr) == 0) {
      ++queue.workers;
    }
  }
  if (attributed) pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

bool syncLater(int descriptor) {
  SyncQueue& queue = gQueue;
  pthread_mutex_lock(&queue.lock);
  startWorkers(queue);
  if (queue.workers == 0) {
    pthread_mutex_unlock(&queue.lock);
    const bool synced = fsync(descriptor) == 0;
    close(descriptor);
    return synced;
  }
  while (queue.queued == kQueueSize) pthread_cond_wait(&queue.room, &queue.lock);
  queue.descriptors[(queue.head + queue.queued) % kQueueSize] = descriptor;
  ++queue.queued;
  pthread_cond_signal(&queue.work);
  pthread_mutex_unlock(&queue.lock);
  return true;
}

bool finish() {
  SyncQueue& queue = gQueue;
  pthread_mutex_lock(&queue.lock);
  while (queue.queued > 0 || queue.underWay > 0) pthread_cond_wait(&queue.idle, &queue.lock);
  const bool allSynced = !queue.failed;
  queue.failed = false;
  pthread_mutex_unlock(&queue.lock);
  return allSynced;
}

}  // namespace ql::posix_sync
