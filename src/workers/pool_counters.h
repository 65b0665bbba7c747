// PoolCounters: what the pools' wake-ups cost and bring, for the benchmarks.
//
// Counted only when SIMLOOM_POOL_COUNTERS is set in the environment at start-up
// (read once); otherwise every count is one predictable branch. The figures are
// process-wide sums over every pool, read by simloom._bindings._pool_counters.
#ifndef SIMLOOM_WORKERS_POOL_COUNTERS_H_
#define SIMLOOM_WORKERS_POOL_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace simloom {

struct PoolCounters {
  // the X-macro list of counters: name, what it counts
#define SIMLOOM_POOL_COUNTERS(X)                                                   \
  X(runs, "runs that could use helpers")                                         \
  X(runs_woke, "of those, runs that woke a sleeping helper")                     \
  X(caller_wakes, "sleepers the callers woke")                                   \
  X(caller_wake_ns, "time the callers spent waking them")                        \
  X(passed_wakes, "wake-ups the helpers passed on")                              \
  X(arrivals, "woken helpers that got into their run")                           \
  X(arrival_ns, "time from a run's first wake-up to its first woken arrival")    \
  X(last_arrival_ns, "time from a run's first wake-up to its last woken arrival")  \
  X(run_ns, "time the callers spent in those runs, wake-ups and join included")  \
  X(join_ns, "of that, time the callers waited for their helpers to leave")      \
  X(woke_run_ns, "time the callers spent in the runs that woke")                 \
  X(woke_positions, "positions of the runs that woke")                           \
  X(caller_positions, "positions the callers ran themselves")                    \
  X(positions, "positions of those runs")
#define SIMLOOM_DECLARE_COUNTER(name, what) std::atomic<int64_t> name{0};
  SIMLOOM_POOL_COUNTERS(SIMLOOM_DECLARE_COUNTER)
#undef SIMLOOM_DECLARE_COUNTER
};

// whether SIMLOOM_POOL_COUNTERS was set when the library was loaded
extern const bool kPoolCountersOn;
PoolCounters& pool_counters() noexcept;

inline void tally(std::atomic<int64_t>& counter, int64_t by = 1) noexcept {
  if (kPoolCountersOn) counter.fetch_add(by, std::memory_order_relaxed);
}

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_POOL_COUNTERS_H_
