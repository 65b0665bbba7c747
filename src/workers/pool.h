// WorkerPool: runs one task per position on a fixed set of workers, the calling
// thread being worker 0. Built for many short runs in quick succession: idle
// workers spin briefly before they block, and positions are claimed from
// per-chunk atomic counters so that idle workers help the chunks of others.
//
// Admission: a run invites at most (positions - 1) helpers through one packed
// atomic word (its layout is stated once, in pool.cc); a helper joins the open
// run while it is short of helpers and leaves when no position is left to
// claim; the caller closes the run, and its join waits only for the helpers
// that got in, so a helper that arrives after the close leaves without
// touching it. When sleeping helpers are worth waking is WakePolicy's call
// (wake_policy.h).
#ifndef SIMLOOM_WORKERS_POOL_H_
#define SIMLOOM_WORKERS_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "workers/bell.h"
#include "workers/wake_policy.h"

namespace simloom {

// a task is called as task(worker, position); it must not throw
struct PoolTask {
  void (*call)(const void* self, int32_t worker, int32_t position);
  const void* self;
};

template <typename F>
PoolTask make_pool_task(const F& f) {
  return {[](const void* self, int32_t w, int32_t k) { (*static_cast<const F*>(self))(w, k); },
          &f};
}

// called now and then on the caller while it waits for helpers (a few ms apart)
struct PoolWaitHook {
  void (*call)(void* self);
  void* self;
};

class WorkerPool {
 public:
  explicit WorkerPool(int32_t count);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // calls task once for every position 0..total-1; returns when all returned.
  // only one thread may be inside run at a time (the Batch's CallMutex).
  // `spare`: the last worker's thread stays out of the run, and its place is
  // left to assist(), for a caller that has a CPU's work of its own to do
  // first (as many threads as CPUs, the caller's policy on one of them)
  void run(int32_t total, const PoolTask& task, const PoolWaitHook* hook = nullptr,
           bool spare = false);

  // from a thread waiting for a run with a spare place: takes it, as the last
  // worker, and claims positions until none is left or stop() holds (checked
  // before every claim); false if no such run was open or the place was taken.
  // A thread that left may take the place again while the run is open
  template <typename Stop>
  bool assist(const Stop& stop);

  int32_t count() const { return count_; }

  // helpers that took part in the last run (for tests and benchmarks)
  int32_t last_helpers() const { return last_helpers_; }

 private:
  struct alignas(64) Counter {
    std::atomic<int64_t> next{0};
  };
  // a sleeping helper's flag, set by the thread that wakes it
  struct alignas(64) Bed {
    std::atomic<bool> woken{false};
  };

  int64_t chunk_begin(int32_t c) const { return int64_t(total_) * c / parts_; }
  int64_t unclaimed() const;
  void claim_loop(int32_t worker);
  bool join_spare();
  bool claim_one(int32_t worker);
  void caller_loop();
  void wake_helpers(int32_t count);
  bool join(int32_t worker);
  void leave();
  bool sleep(int32_t worker, uint64_t seen);
  int32_t wake_top(int32_t count);
  bool wake_one();
  void wake_all();
  void hand_wake_on();
  void pass_wakes_on();
  void close_and_wait(const PoolWaitHook* hook);
  void worker_loop(int32_t worker);
  void destroy();

  int32_t count_;
  std::unique_ptr<Counter[]> chunk_counters_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_done_;
  std::unique_ptr<Bed[]> beds_;
  Bell bell_;
  std::mutex sleep_mutex_;
  std::vector<int32_t> asleep_;  // the sleeping helpers, the last asleep on top; under sleep_mutex_
  // the run's parameters, written by the caller before it opens the run
  const PoolTask* task_ = nullptr;
  int32_t total_ = 0;
  int32_t parts_ = 1;    // chunks, and so participants wanted, caller included
  int32_t helpers_ = 0;  // helper threads the run wants: one fewer where a place is spare
  int32_t last_helpers_ = 0;
  WakePolicy policy_;
  // the open run: closed | wanted | admitted | inside (layout in pool.cc)
  alignas(64) std::atomic<uint64_t> entry_{0};
  std::atomic<bool> assisting_{false};  // a thread holds the spare place
  alignas(64) std::atomic<int32_t> sleepers_{0};  // asleep_'s size, read without the lock
  alignas(64) std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
};

template <typename Stop>
bool WorkerPool::assist(const Stop& stop) {
  if (assisting_.exchange(true, std::memory_order_acquire)) return false;
  const bool in = join_spare();
  if (in) {
    while (!stop() && claim_one(count_ - 1)) {
    }
    leave();
  }
  assisting_.store(false, std::memory_order_release);
  return in;
}

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_POOL_H_
