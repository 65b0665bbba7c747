#include "workers/wake_policy.h"

#include <algorithm>

#include "workers/clock.h"

namespace simloom {

namespace {

// woken helpers must find at least this much work left (and twice as long as
// they have lately taken to arrive), else the wake-up (a system call for the
// caller, and a join that may wait for a helper preempted in its last
// position) costs more than the helpers give
constexpr int64_t kWakeWorthNs = 50000;
// the caller wakes up to this many sleepers itself; the helpers pass on the rest
constexpr int32_t kCallerWakes = 4;
// a caller that set out to work alone re-estimates after this long
constexpr int64_t kRecheckNs = 20000;

}  // namespace

void WakePolicy::start_run(bool decided) noexcept {
  woken_ = 0;
  decided_ = decided;
  wakes_to_pass_.store(0, std::memory_order_relaxed);
  first_arrival_.store(0, std::memory_order_relaxed);
}

// helpers that arrive after wake latency L all finish at about the same time,
// so waking pays for every wanted helper or for none
int32_t WakePolicy::worth(int32_t helpers, int64_t remaining_ns) const noexcept {
  return remaining_ns >= std::max(kWakeWorthNs, 2 * wake_latency_ns_) ? helpers : 0;
}

// unmeasured, a run wakes every helper it wants
int32_t WakePolicy::worth_at_open(int32_t helpers, int32_t total) const noexcept {
  return position_ns_ == 0 ? helpers : worth(helpers, position_ns_ * total);
}

// all of them in one system call when that is all there are, else a few,
// which pass the rest on
WakePolicy::Wakes WakePolicy::plan(int32_t count, int32_t asleep) noexcept {
  if (woken_ == 0) woke_at_ = now_ns();
  woken_ += count;
  if (count >= asleep) return {true, 0};
  const int32_t now = std::min(count, kCallerWakes);
  wakes_to_pass_.store(count - now, std::memory_order_relaxed);
  return {false, now};
}

bool WakePolicy::recheck_due(int64_t spent_ns) noexcept {
  if (spent_ns < kRecheckNs) return false;
  decided_ = true;
  return true;
}

void WakePolicy::positions_took(int64_t done, int64_t ns) noexcept {
  if (done > 0) position_ns_ = std::max<int64_t>(1, ns / done);
}

void WakePolicy::arrived() noexcept {
  int64_t none = 0;
  first_arrival_.compare_exchange_strong(none, now_ns(), std::memory_order_relaxed);
}

// if none got in, they came at least this late; a run that woke nobody lets
// the figure fade, so that a pool that stopped waking on a busy machine tries
// again once it is quiet
void WakePolicy::learn() noexcept {
  if (woken_ == 0) {
    wake_latency_ns_ -= wake_latency_ns_ / 8;
    return;
  }
  const int64_t arrival = first_arrival_.load(std::memory_order_relaxed);
  const int64_t latency = (arrival ? arrival : now_ns()) - woke_at_;
  wake_latency_ns_ = wake_latency_ns_ == 0 ? latency : (3 * wake_latency_ns_ + latency) / 4;
}

}  // namespace simloom
