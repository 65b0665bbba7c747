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
// waking starts to pay when it saves at least 1/kMargin of the time per
// position (a run that only breaks even has paid a core's wake-up for
// nothing), and stops when it saves nothing: the margin between keeps the
// score's noise from turning waking on and off
constexpr int64_t kMargin = 16;
// while waking has not paid, every kRetry-th run starts kRetryRuns in a row
// that wake as their estimate says, to see whether it pays now: the first of
// them wakes a helper that has slept for many runs and comes late, so only
// a run that follows one that woke is scored
constexpr int32_t kRetry = 16;
constexpr int32_t kRetryRuns = 4;
// the score holds for runs from half to twice the size it was measured at
constexpr int32_t kScoredSpan = 2;
// the score judges short runs, where costs the estimate has not measured
// decide: a run of more than a few milliseconds, or of this many wake
// latencies, repays them many times over and wakes as estimated whatever the
// score says. A position's cost varies from call to call (a rollout's K steps
// against a step's one), and a score kept from short runs once held a long
// rollout to the caller's thread alone
constexpr int64_t kScoredMaxNs = 4000000;
constexpr int64_t kScoredLatencies = 16;

int64_t smooth(int64_t old, int64_t sample) { return old == 0 ? sample : (3 * old + sample) / 4; }

// a run preempted on a busy machine says little of waking: one sample raises a
// score by at most a sixteenth
int64_t score(int64_t old, int64_t sample) {
  return smooth(old, old == 0 ? sample : std::min(sample, old + old / 4));
}

}  // namespace

// With R ns of work left, helpers that arrive after L and a caller that pays w
// for its wake-up, R - L + w is left when they arrive. A helper is worth waking
// while the share each then gets is at least twice a wake-up's cost (the helper
// that passes a wake-up on pays one too), so the count grows with the work, and
// a run too short to outlast the arrival wakes nobody
int32_t WakePolicy::worth_waking(int32_t helpers, int64_t remaining, int64_t latency,
                                 int64_t wake) noexcept {
  if (helpers <= 0 || remaining <= latency + wake) return 0;
  const int64_t shares = (remaining - latency + wake) / (2 * wake);
  return static_cast<int32_t>(std::clamp<int64_t>(shares - 1, 0, helpers));
}

// the same rule for a helper that would pass a wake-up on, with k threads at
// work: they do k L - w while the woken one comes, and what is left must give
// each of the k + 1 twice a wake-up. A helper that passes on less pays a
// wake-up it could have spent on its own positions, for one that comes too late
int64_t WakePolicy::pass_on_floor(int32_t working, int64_t latency, int64_t wake) noexcept {
  return working * (latency + 2 * wake) + wake;
}

bool WakePolicy::waking_paid(int64_t woke_pace, int64_t solo_pace, bool paying) noexcept {
  return (paying ? woke_pace : woke_pace + woke_pace / kMargin) < solo_pace;
}

// the score overrules the estimate: a run that waits for its decision wakes
// nobody while waking has not paid, unless it is one of those that try again,
// and at least one helper while it has paid or when it tries again (the
// estimate's margin is for costs it has not measured; the score measured them)
void WakePolicy::start_run(bool decided) noexcept {
  woken_ = 0;
  decided_ = decided;
  verdict_ = Verdict::estimate;
  wakes_to_pass_.store(0, std::memory_order_relaxed);
  first_arrival_.store(0, std::memory_order_relaxed);
  last_arrival_.store(0, std::memory_order_relaxed);
  if (decided) return;
  if (retry_runs_ > 0) {
    --retry_runs_;
    verdict_ = Verdict::wake;
  } else if (woke_pace_ != 0 && solo_pace_ == 0) {
    verdict_ = Verdict::hold;  // once, to score a run without helpers
  } else if (woke_pace_ != 0) {
    paying_ = waking_paid(woke_pace_, solo_pace_, paying_);
    if (paying_) {
      unpaid_runs_ = 0;
      verdict_ = Verdict::wake;
    } else if (++unpaid_runs_ % kRetry != 0) {
      verdict_ = Verdict::hold;
    } else {
      retry_runs_ = kRetryRuns - 1;
      verdict_ = Verdict::wake;
    }
  }
  const int64_t wake = wake_cost_ns_ > 0 ? wake_cost_ns_ : kWakeCostNs;
  const int64_t base = pass_on_floor(0, wake_latency_ns_, wake);
  const int64_t per = pass_on_floor(1, wake_latency_ns_, wake) - base;
  const int64_t p = position_ns_;
  pass_floor_per_.store(p ? 16 * per / p : 0, std::memory_order_relaxed);
  pass_floor_base_.store(p ? 16 * base / p : 0, std::memory_order_relaxed);
}

int32_t WakePolicy::worth(int32_t helpers, int64_t remaining_ns) const noexcept {
  const int64_t wake = wake_cost_ns_ > 0 ? wake_cost_ns_ : kWakeCostNs;
  const int64_t scored = std::max(kScoredMaxNs, kScoredLatencies * (wake_latency_ns_ + wake));
  if (verdict_ == Verdict::hold && remaining_ns <= scored) return 0;
  return worth_waking(helpers, remaining_ns, wake_latency_ns_, wake);
}

// unmeasured, a run wakes every helper it wants
int32_t WakePolicy::worth_at_open(int32_t helpers, int32_t total) const noexcept {
  if (position_ns_ == 0) return helpers;
  const int32_t estimate = worth(helpers, position_ns_ * total);
  return verdict_ == Verdict::wake ? std::max(estimate, std::min(helpers, 1)) : estimate;
}

// A system call that wakes k sleepers costs the waker k wake-ups (the kernel
// interrupts each one's core in turn), and the k-th comes k wake-ups late: a
// caller that woke all of a pool of fifteen gave a hundred microseconds of
// its own share to it, and the last of them came after the run. So the
// caller wakes a part, and the first of those to arrive, a wake latency
// later, wakes the rest; the parts are such that both finish waking together
int32_t WakePolicy::caller_share_of_all(int32_t asleep, int64_t latency, int64_t wake) noexcept {
  if (latency <= 0 || wake <= 0) return asleep;
  const int64_t part = (latency / wake + asleep + 1) / 2;
  return static_cast<int32_t>(std::clamp<int64_t>(part, 1, asleep));
}

// every sleeper at once when the run wants them all: a second round of
// wake-ups would make most of them a wake latency later. Else one, and the
// helpers pass the rest on
int32_t WakePolicy::plan(int32_t count, int32_t asleep) noexcept {
  if (count <= 0 || asleep <= 0) return 0;
  if (woken_ == 0) woke_at_ = now_ns();
  woken_ += count;
  const int32_t now =
      count < asleep ? 1 : caller_share_of_all(asleep, wake_latency_ns_, wake_cost_ns_);
  wakes_to_pass_.fetch_add(std::min(count, asleep) - now, std::memory_order_relaxed);
  return now;
}

// a caller preempted inside its wake-up measures the preemption: one such
// sample may not stop a pool from waking for long
void WakePolicy::caller_woke(int64_t ns, int32_t count) noexcept {
  tally(pool_counters().caller_wakes, count);
  tally(pool_counters().caller_wake_ns, ns);
  wake_cost_ns_ = smooth(wake_cost_ns_, std::min(ns / count, kMaxWakeCostNs));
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

bool WakePolicy::pass_on(int64_t unclaimed, int32_t working) noexcept {
  const int64_t floor = working * pass_floor_per_.load(std::memory_order_relaxed) +
                        pass_floor_base_.load(std::memory_order_relaxed);
  if (16 * unclaimed <= std::max<int64_t>(floor, 16 * (working - 1))) return false;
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
  const int64_t now = now_ns();
  int64_t none = 0;
  first_arrival_.compare_exchange_strong(none, now, std::memory_order_relaxed);
  if (kPoolCountersOn) last_arrival_.store(now, std::memory_order_relaxed);
}

// a run far from the size the score was kept for starts it afresh; a run that
// woke nobody scores as one without helpers only if no awake helper joined it
// either. If none got in, they came at least this late; a run that woke nobody
// lets both costs fade (the wake-up's toward its default), so that a pool that
// stopped waking on a busy machine tries again once it is quiet
void WakePolicy::learn(int32_t total, int64_t run_ns, int32_t joined) noexcept {
  tally(pool_counters().run_ns, run_ns);
  if (total > kScoredSpan * scored_total_ || kScoredSpan * total < scored_total_) {
    woke_pace_ = solo_pace_ = 0;
    paying_ = false;
    scored_total_ = total;
  }
  const int64_t pace = 16 * run_ns / std::max(total, 1);
  if (woken_ == 0) {
    woke_last_ = false;
    if (joined == 0) solo_pace_ = score(solo_pace_, pace);
    wake_latency_ns_ -= wake_latency_ns_ / 8;
    if (wake_cost_ns_ > kWakeCostNs) wake_cost_ns_ -= (wake_cost_ns_ - kWakeCostNs) / 8;
    return;
  }
  if (woke_last_) woke_pace_ = score(woke_pace_, pace);
  woke_last_ = true;
  const int64_t arrival = first_arrival_.load(std::memory_order_relaxed);
  const int64_t latency = (arrival ? arrival : now_ns()) - woke_at_;
  tally(pool_counters().runs_woke);
  tally(pool_counters().arrival_ns, latency);
  tally(pool_counters().woke_run_ns, run_ns);
  tally(pool_counters().woke_positions, total);
  const int64_t last = last_arrival_.load(std::memory_order_relaxed);
  tally(pool_counters().last_arrival_ns, (last ? last : now_ns()) - woke_at_);
  wake_latency_ns_ = smooth(wake_latency_ns_, latency);
}

}  // namespace simloom
