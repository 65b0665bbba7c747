#include "workers/wake_policy.h"

#include <algorithm>

#include "workers/clock.h"
#include "workers/pool_counters.h"

namespace simloom {

namespace {

// what a wake-up is taken to cost the caller until it has measured one (a
// notify costs the waking thread about this on these machines)
constexpr int64_t kWakeCostNs = 10000;
// the most one measured wake-up counts for
constexpr int64_t kMaxWakeCostNs = 4 * kWakeCostNs;
// a caller that set out with too few helpers re-estimates after this long
constexpr int64_t kRecheckNs = 20000;

}  // namespace

void WakePolicy::start_run(bool decided) noexcept {
  woken_ = 0;
  decided_ = decided;
  wakes_to_pass_.store(0, std::memory_order_relaxed);
  first_arrival_.store(0, std::memory_order_relaxed);
}

// With R ns of work left, helpers that arrive after L and a caller that pays w
// for its wake-up, R - L + w is left when they arrive. A helper is worth waking
// while the share each then gets is at least twice a wake-up's cost (the helper
// that passes a wake-up on pays one too), so the count grows with the work, and
// a run too short to outlast the arrival wakes nobody
int32_t WakePolicy::worth(int32_t helpers, int64_t remaining_ns) const noexcept {
  const int64_t wake = wake_cost_ns_ > 0 ? wake_cost_ns_ : kWakeCostNs;
  if (helpers <= 0 || remaining_ns <= wake_latency_ns_ + wake) return 0;
  const int64_t shares = (remaining_ns - wake_latency_ns_ + wake) / (2 * wake);
  return static_cast<int32_t>(std::clamp<int64_t>(shares - 1, 0, helpers));
}

// unmeasured, a run wakes every helper it wants
int32_t WakePolicy::worth_at_open(int32_t helpers, int32_t total) const noexcept {
  return position_ns_ == 0 ? helpers : worth(helpers, position_ns_ * total);
}

// every sleeper at once when the run wants them all: a second round of
// wake-ups would make most of them a wake latency later than the caller's
// one system call does. Else one, and the helpers pass the rest on
WakePolicy::Wakes WakePolicy::plan(int32_t count, int32_t asleep) noexcept {
  if (count <= 0) return {false, 0};
  if (woken_ == 0) woke_at_ = now_ns();
  woken_ += count;
  if (count >= asleep) return {true, asleep};
  wakes_to_pass_.fetch_add(count - 1, std::memory_order_relaxed);
  return {false, 1};
}

// a caller preempted inside its notify measures the preemption, not the wake-up:
// one such sample may not stop a pool from waking for long
void WakePolicy::caller_woke(int64_t ns, bool single) noexcept {
  tally(pool_counters().caller_wakes);
  tally(pool_counters().caller_wake_ns, ns);
  if (!single) return;
  ns = std::min(ns, kMaxWakeCostNs);
  wake_cost_ns_ = wake_cost_ns_ == 0 ? ns : (3 * wake_cost_ns_ + ns) / 4;
}

bool WakePolicy::pass_all(int32_t asleep) noexcept {
  int32_t left = wakes_to_pass_.load(std::memory_order_relaxed);
  while (left > 0 && left >= asleep) {
    if (wakes_to_pass_.compare_exchange_weak(left, 0, std::memory_order_relaxed)) {
      tally(pool_counters().passed_wakes, left);
      return true;
    }
  }
  return false;
}

bool WakePolicy::pass_on() noexcept {
  int32_t left = wakes_to_pass_.load(std::memory_order_relaxed);
  while (left > 0) {
    if (wakes_to_pass_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      tally(pool_counters().passed_wakes);
      return true;
    }
  }
  return false;
}

bool WakePolicy::recheck_due(int64_t spent_ns) noexcept {
  if (spent_ns < kRecheckNs) return false;
  decided_ = true;
  return true;
}

void WakePolicy::positions_took(int64_t done, int64_t ns) noexcept {
  tally(pool_counters().caller_positions, done);
  if (done > 0) position_ns_ = std::max<int64_t>(1, ns / done);
}

void WakePolicy::arrived() noexcept {
  tally(pool_counters().arrivals);
  int64_t none = 0;
  first_arrival_.compare_exchange_strong(none, now_ns(), std::memory_order_relaxed);
}

// if none got in, they came at least this late; a run that woke nobody lets
// both costs fade (the wake-up's toward its default), so that a pool that
// stopped waking on a busy machine tries again once it is quiet
void WakePolicy::learn() noexcept {
  if (woken_ == 0) {
    wake_latency_ns_ -= wake_latency_ns_ / 8;
    if (wake_cost_ns_ > kWakeCostNs) wake_cost_ns_ -= (wake_cost_ns_ - kWakeCostNs) / 8;
    return;
  }
  const int64_t arrival = first_arrival_.load(std::memory_order_relaxed);
  const int64_t latency = (arrival ? arrival : now_ns()) - woke_at_;
  tally(pool_counters().runs_woke);
  tally(pool_counters().arrival_ns, latency);
  wake_latency_ns_ = wake_latency_ns_ == 0 ? latency : (3 * wake_latency_ns_ + latency) / 4;
}

}  // namespace simloom
