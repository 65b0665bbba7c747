#include "workers/pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace simloom {

namespace {

// how long idle workers and the waiting caller poll before they block
constexpr int64_t kSpinNs = 50000;
// woken helpers must find at least this much work left (and twice as long as
// they have lately taken to arrive), else the wake-up (a system call for the
// caller, and a join that may wait for a helper preempted in its last
// position) costs more than the helpers give
constexpr int64_t kWakeWorthNs = 50000;
// the caller wakes up to this many sleepers itself; the helpers pass on the rest
constexpr int32_t kCallerWakes = 4;
// a caller that set out to work alone re-estimates after this long
constexpr int64_t kRecheckNs = 20000;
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

// helpers that arrive after wake latency L all finish at about the same time,
// so waking pays for every wanted helper or for none
int32_t WorkerPool::helpers_worth(int64_t remaining_ns) const {
  return remaining_ns >= std::max(kWakeWorthNs, 2 * wake_latency_ns_) ? parts_ - 1 : 0;
}

// after the join: how late the woken helpers came (if none got in, at least
// until now); a run that woke nobody lets the figure fade, so that a pool
// that stopped waking on a busy machine tries again once it is quiet
void WorkerPool::learn_wake_latency() {
  if (woken_ == 0) {
    wake_latency_ns_ -= wake_latency_ns_ / 8;
    return;
  }
  const int64_t arrival = first_arrival_.load(std::memory_order_relaxed);
  const int64_t latency = (arrival ? arrival : now_ns()) - woke_at_;
  wake_latency_ns_ = wake_latency_ns_ == 0 ? latency : (3 * wake_latency_ns_ + latency) / 4;
}

// wakes `count` more sleepers: all of them in one system call when that is
// all there are, else a few, which pass the rest on (worker_loop)
void WorkerPool::wake_helpers(int32_t count) {
  if (count <= 0) return;
  if (woken_ == 0) woke_at_ = now_ns();
  woken_ += count;
  const int32_t asleep = sleepers_.load();
  if (count >= asleep) {
    wake(true);
    return;
  }
  const int32_t now = std::min(count, kCallerWakes);
  wakes_to_pass_.store(count - now, std::memory_order_relaxed);
  for (int32_t i = 0; i < now; ++i) wake(false);
}

// the caller's share; it times its own positions, and if it set out with too
// few helpers, it wakes more once it sees how long the rest will take
void WorkerPool::caller_loop() {
  const PoolTask& task = *task_;
  const int64_t start = now_ns();
  int64_t done = 0;
  for (int32_t c = 0; c < parts_; ++c) {
    const int64_t end = chunk_begin(c + 1);
    for (;;) {
      int64_t k = chunk_counters_[c].next.fetch_add(1, std::memory_order_relaxed);
      if (k >= end) break;
      task.call(task.self, 0, static_cast<int32_t>(k));
      ++done;
      if (wake_decided_ || (done & 3) != 0) continue;
      const int64_t spent = now_ns() - start;
      if (spent < kRecheckNs) continue;
      wake_decided_ = true;
      const int32_t more = helpers_worth(unclaimed() * spent / done) - woken_;
      if (sleepers_.load() > 0) wake_helpers(more);
    }
  }
  if (done > 0) position_ns_ = std::max<int64_t>(1, (now_ns() - start) / done);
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
  wakes_to_pass_.store(0, std::memory_order_relaxed);
  first_arrival_.store(0, std::memory_order_relaxed);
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
  woken_ = 0;
  wake_decided_ = sleepers_.load() == 0;
  if (!wake_decided_) {
    // unmeasured, the run wakes every helper it wants
    const int32_t want = position_ns_ == 0 ? parts_ - 1 : helpers_worth(position_ns_ * total_);
    wake_helpers(want);
    wake_decided_ = want == parts_ - 1;
  }
  caller_loop();
  close_and_wait(hook);
  learn_wake_latency();
}

void WorkerPool::worker_loop(int32_t worker) {
  uint64_t seen = 0;
  for (;;) {
    const bool slept = !spin_until([&] { return generation_.load() != seen; });
    if (slept) {
      std::unique_lock<std::mutex> lock(mutex_);
      sleepers_.fetch_add(1);
      wake_workers_.wait(lock, [&] { return generation_.load() != seen; });
      sleepers_.fetch_sub(1);
    }
    if (stop_.load()) return;
    seen = generation_.load();
    if (!join()) continue;
    if (slept) {
      int64_t none = 0;
      first_arrival_.compare_exchange_strong(none, now_ns(), std::memory_order_relaxed);
    }
    // pass the wake-up on while there is more left than the helpers inside take
    const uint64_t e = entry_.load(std::memory_order_relaxed);
    if (unclaimed() > int64_t(e & kInsideMask) &&
        wakes_to_pass_.fetch_sub(1, std::memory_order_relaxed) > 0) {
      wake(false);
    }
    claim_loop(worker);
    leave();
  }
}

}  // namespace simloom
