#include "workers/pool.h"

#include <sched.h>

#include <chrono>
#include <system_error>

namespace simloom {

namespace {

// how long idle workers and the waiting caller poll before they block
constexpr int64_t kSpinNs = 50000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// a pure busy spin starves the threads it waits for when the pool is as large
// as the machine (or the container) is: pause on every poll and give up the
// core now and then
inline void spin_pause(uint32_t& polls) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
  if ((++polls & 31) == 0) sched_yield();
}

// polls until done() holds or the spin window closes; true if done
template <typename Done>
bool spin_until(Done done) {
  if (done()) return true;
  const int64_t deadline = now_ns() + kSpinNs;
  uint32_t polls = 0;
  while (!done()) {
    spin_pause(polls);
    if ((polls & 7) == 0 && now_ns() >= deadline) return done();
  }
  return true;
}

}  // namespace

WorkerPool::WorkerPool(int32_t count)
    : count_(count < 1 ? 1 : count), chunk_counters_(new Counter[count_]) {
  threads_.reserve(count_ - 1);
  try {
    for (int32_t w = 1; w < count_; ++w) {
      threads_.emplace_back(&WorkerPool::worker_loop, this, w);
    }
  } catch (...) {
    destroy();
    throw;
  }
}

WorkerPool::~WorkerPool() { destroy(); }

void WorkerPool::destroy() {
  stop_.exchange(true);
  generation_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
  }
  wake_workers_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void WorkerPool::claim_loop(int32_t worker) {
  const PoolTask& task = *task_;
  for (int32_t i = 0; i < count_; ++i) {
    int32_t c = (worker + i) % count_;
    int64_t end = chunk_begin(c + 1);
    for (;;) {
      int32_t k = chunk_counters_[c].next.fetch_add(1);
      if (k >= end) break;
      task.call(task.self, worker, k);
    }
  }
}

void WorkerPool::run(int32_t total, const PoolTask& task) {
  task_ = &task;
  total_ = total < 0 ? 0 : total;
  for (int32_t c = 0; c < count_; ++c) {
    chunk_counters_[c].next.store(static_cast<int32_t>(chunk_begin(c)), std::memory_order_relaxed);
  }
  if (count_ == 1) {
    claim_loop(0);
    return;
  }
  remaining_.store(count_ - 1);
  generation_.fetch_add(1);  // publishes task, total and the counters
  if (sleepers_.load() > 0) {
    // the empty critical section orders the new generation before the re-check
    // of any thread about to block, so no wake-up is lost
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_workers_.notify_all();
  }
  claim_loop(0);
  if (!spin_until([&] { return remaining_.load() == 0; })) {
    std::unique_lock<std::mutex> lock(mutex_);
    work_done_.wait(lock, [&] { return remaining_.load() == 0; });
  }
}

void WorkerPool::worker_loop(int32_t worker) {
  uint64_t seen = 0;
  for (;;) {
    if (!spin_until([&] { return generation_.load() != seen; })) {
      std::unique_lock<std::mutex> lock(mutex_);
      sleepers_.fetch_add(1);
      wake_workers_.wait(lock, [&] { return generation_.load() != seen; });
      sleepers_.fetch_sub(1);
    }
    if (stop_.load()) return;
    seen = generation_.load();
    claim_loop(worker);
    if (remaining_.fetch_sub(1) == 1) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      work_done_.notify_one();
    }
  }
}

}  // namespace simloom
