#include "batch/fork.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <new>

#include "batch/batch.h"

namespace simloom {

std::atomic<uint64_t> forks_seen{0};

namespace {

// serialises repairs in a child; itself rebuilt by the child handler, in case
// another thread of the parent held it at the fork
alignas(std::mutex) unsigned char repair_storage[sizeof(std::mutex)];

std::mutex& repair_mutex() { return *std::launder(reinterpret_cast<std::mutex*>(repair_storage)); }

void on_fork_child() {
  new (repair_storage) std::mutex();
  forks_seen.fetch_add(1);
}

}  // namespace

uint64_t watch_forks() {
  static const bool registered = [] {
    new (repair_storage) std::mutex();
    return pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
  }();
  (void)registered;
  return forks_seen.load();
}

void repair_after_fork(Batch& b) {
  std::lock_guard<std::mutex> lock(repair_mutex());
  const uint64_t now = forks_seen.load();
  if (b.fork_count_.load() == now) return;
  auto fresh = std::make_unique<WorkerPool>(b.pool_->count());
  // the parent's workers are gone: their pool is leaked, never joined, and
  // its mutex and condition variables (which may show waiters that no longer
  // exist) are never destroyed
  (void)b.pool_.release();
  b.pool_ = std::move(fresh);
  // step_async's thread stayed in the parent too; a new one is made on use
  (void)b.async_runner_.release();
  // no thread of this process holds them: the ones that did stayed in the parent
  new (&b.call_mutex_) CallMutex();
  new (&b.runner_mutex_) std::mutex();
  // publishes the new pool and mutex to the threads that skip the repair on
  // seeing the count (check_fork's acquire)
  b.fork_count_.store(now, std::memory_order_release);
}

void check_fork(Batch& b) {
  if (b.fork_count_.load(std::memory_order_acquire) != forks_seen.load(std::memory_order_relaxed)) {
    repair_after_fork(b);
  }
}

bool pool_is_foreign(const Batch& b) {
  return b.fork_count_.load(std::memory_order_acquire) != forks_seen.load();
}

}  // namespace simloom
