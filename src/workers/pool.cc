#include "workers/pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace simloom {

namespace {

// how long idle workers and the waiting caller poll before they block
constexpr int64_t kSpinNs = 50000;
// how often a blocked caller runs its wait hook
constexpr auto kHookPeriod = std::chrono::milliseconds(2);

// entry_ layout, high to low: the run is closed (1 bit), helpers it wants (15),
// helpers that got in (24), helpers inside (24). The wanted count lives in the
// word so that a helper never reads a field the next run may be writing
constexpr uint64_t kClosed = uint64_t(1) << 63;
constexpr int kWantedShift = 48;
constexpr uint64_t kAdmitOne = uint64_t(1) << 24;
constexpr uint64_t kInsideMask = kAdmitOne - 1;
constexpr int32_t kMaxWanted = (1 << 15) - 1;

int32_t admitted(uint64_t e) { return static_cast<int32_t>((e >> 24) & kInsideMask); }
int32_t wanted(uint64_t e) { return static_cast<int32_t>((e >> kWantedShift) & kMaxWanted); }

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
  entry_.store(kClosed);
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

int64_t WorkerPool::unclaimed() const {
  int64_t left = 0;
  for (int32_t c = 0; c < parts_; ++c) {
    left += std::max<int64_t>(0, chunk_begin(c + 1) -
                                     chunk_counters_[c].next.load(std::memory_order_relaxed));
  }
  return left;
}

void WorkerPool::claim_loop(int32_t worker) {
  const PoolTask& task = *task_;
  for (int32_t i = 0; i < parts_; ++i) {
    int32_t c = (worker + i) % parts_;
    int64_t end = chunk_begin(c + 1);
    for (;;) {
      int64_t k = chunk_counters_[c].next.fetch_add(1, std::memory_order_relaxed);
      if (k >= end) break;
      task.call(task.self, worker, static_cast<int32_t>(k));
    }
  }
}

// a helper gets in while the run is open and short of helpers; the run's
// parameters it reads afterwards are those of the run it got into, since the
// caller writes them before it opens a run and cannot open the next one while
// a helper is inside
bool WorkerPool::join() {
  uint64_t e = entry_.load(std::memory_order_acquire);
  for (;;) {
    if ((e & kClosed) || admitted(e) >= wanted(e)) return false;
    if (entry_.compare_exchange_weak(e, e + kAdmitOne + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return true;
    }
  }
}

void WorkerPool::leave() {
  uint64_t e = entry_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if ((e & kClosed) && (e & kInsideMask) == 0) {
    { std::lock_guard<std::mutex> lock(mutex_); }
    work_done_.notify_one();
  }
}

// the empty critical section orders the new generation before the re-check of
// any thread about to block, so no wake-up is lost
void WorkerPool::wake(bool all) {
  if (sleepers_.load() == 0) return;
  { std::lock_guard<std::mutex> lock(mutex_); }
  if (all) {
    wake_workers_.notify_all();
  } else {
    wake_workers_.notify_one();
  }
}

void WorkerPool::close_and_wait(const PoolWaitHook* hook) {
  uint64_t e = entry_.fetch_or(kClosed, std::memory_order_acq_rel);
  last_helpers_ = admitted(e);
  auto done = [&] { return (entry_.load(std::memory_order_acquire) & kInsideMask) == 0; };
  if ((e & kInsideMask) == 0 || spin_until(done)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hook) {
    work_done_.wait(lock, done);
    return;
  }
  while (!work_done_.wait_for(lock, kHookPeriod, done)) hook->call(hook->self);
}

void WorkerPool::run(int32_t total, const PoolTask& task, const PoolWaitHook* hook) {
  task_ = &task;
  total_ = total < 0 ? 0 : total;
  parts_ = std::max(1, std::min(count_, total_));
  last_helpers_ = 0;
  if (parts_ == 1) {
    for (int32_t k = 0; k < total_; ++k) task.call(task.self, 0, k);
    return;
  }
  for (int32_t c = 0; c < parts_; ++c) {
    chunk_counters_[c].next.store(chunk_begin(c), std::memory_order_relaxed);
  }
  // opens the run to helpers
  const uint64_t want = static_cast<uint64_t>(std::min(parts_ - 1, kMaxWanted));
  entry_.store(want << kWantedShift, std::memory_order_release);
  generation_.fetch_add(1);
  // one system call wakes every sleeper when the run wants them all; a smaller
  // run wakes one, and the helpers pass it on (worker_loop)
  wake(parts_ - 1 >= sleepers_.load());
  claim_loop(0);
  close_and_wait(hook);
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
    if (!join()) continue;
    // pass the wake-up on while there is more left than the helpers inside take
    const uint64_t e = entry_.load(std::memory_order_relaxed);
    if (admitted(e) < wanted(e) && unclaimed() > int64_t(e & kInsideMask)) wake(false);
    claim_loop(worker);
    leave();
  }
}

}  // namespace simloom
