// WakePolicy: whether a pool run wakes its sleeping helpers, and how many.
//
// A run wakes as many sleepers as the work left pays for: the work is estimated
// from the time per position of the last run, or, when the caller finds itself
// still busy after a short while, from its own pace in this run; against it
// stand how late woken helpers have lately arrived (on a busy machine they
// arrive late) and what a wake-up costs the caller, both measured. A run that
// wants a few wakes one sleeper, and the helpers pass the rest on while the
// work left still pays for another: a wake-up is a system call, and waking
// many at once keeps the caller from its own share. A run that wants them all
// wakes them at once, the caller some and the first helper in the rest.
//
// The costs the estimate weighs are not all it pays (a woken core starts cold,
// the join waits for the last helper), so the policy also keeps score: the
// time per position of the runs that woke against that of the runs that did
// not. While waking has paid, a run wakes at least one helper; while it has
// not, nobody, but now and then a few runs try again, so that the score
// follows the machine.
//
// The caller's side is plain data that only the run's caller touches; the
// helpers' side (first arrival, wakes to pass on, what a pass-on must leave)
// is atomic.
#ifndef SIMLOOM_WORKERS_WAKE_POLICY_H_
#define SIMLOOM_WORKERS_WAKE_POLICY_H_

#include <atomic>
#include <cstdint>

namespace simloom {

class WakePolicy {
 public:
  // the decisions as functions of the measured costs alone (ns): helpers worth
  // waking for work of `remaining` left; the work that must be left, with
  // `working` threads at it, for one more wake-up to pay; and whether runs that
  // woke paid, from the time per position of those that did and did not
  static int32_t worth_waking(int32_t helpers, int64_t remaining, int64_t latency,
                              int64_t wake) noexcept;
  static int64_t pass_on_floor(int32_t working, int64_t latency, int64_t wake) noexcept;
  // of `asleep` sleepers that a run wants all of, those the caller wakes itself
  static int32_t caller_share_of_all(int32_t asleep, int64_t latency, int64_t wake) noexcept;
  // (`paying`: it paid so far)
  static bool waking_paid(int64_t woke_pace, int64_t solo_pace, bool paying) noexcept;

  // caller, before a run opens: forgets the last run's wakes. `decided`: the
  // run wakes nobody (no helper sleeps)
  void start_run(bool decided) noexcept;

  // caller: of `helpers` wanted, how many are worth waking for a run of
  // `total` positions, or for work of `remaining_ns` left
  int32_t worth_at_open(int32_t helpers, int32_t total) const noexcept;
  int32_t worth(int32_t helpers, int64_t remaining_ns) const noexcept;

  // caller: `count` more sleepers are to wake, of `asleep`; how many it wakes
  // itself, at once (the helpers wake the rest)
  int32_t plan(int32_t count, int32_t asleep) noexcept;
  // caller: its wake-up of `count` sleepers took ns
  void caller_woke(int64_t ns, int32_t count) noexcept;
  int32_t woken() const noexcept { return woken_; }

  // caller, between its positions: whether the run still waits for its wake
  // decision, and true once (then decided) when it has run long enough to judge
  bool decided() const noexcept { return decided_; }
  void decide(bool decided) noexcept { decided_ = decided; }
  bool recheck_due(int64_t spent_ns) noexcept;

  // caller: its share took ns for done positions
  void positions_took(int64_t done, int64_t ns) noexcept;

  // a helper that slept got into the run
  void arrived() noexcept;
  // a helper inside the run, with `unclaimed` positions left and `working`
  // threads at them: true if it should wake one more sleeper
  bool pass_on(int64_t unclaimed, int32_t working) noexcept;
  // a helper inside the run: true if it should wake every one of `asleep`
  // sleepers at once (the run wants them all)
  bool pass_all(int32_t asleep) noexcept;

  // caller, after the join: the run of `total` positions took run_ns, wake-ups
  // and join included, and `joined` helpers got in; how late the woken came
  void learn(int32_t total, int64_t run_ns, int32_t joined) noexcept;

 private:
  int64_t position_ns_ = 0;      // 0 until measured
  int64_t wake_latency_ns_ = 0;  // how long woken helpers took to arrive, smoothed
  int64_t wake_cost_ns_ = 0;     // what one wake-up costs the caller, smoothed; 0 until measured
  int64_t woke_at_ = 0;
  // the score: time per 16 positions of whole runs that woke and that did not,
  // smoothed (0 until measured), for runs of about scored_total_ positions
  int64_t woke_pace_ = 0;
  int64_t solo_pace_ = 0;
  int32_t scored_total_ = 0;
  int32_t unpaid_runs_ = 0;  // runs that woke nobody because waking has not paid
  int32_t retry_runs_ = 0;   // runs still to try waking again in a row
  // what the score says of this run: wake as estimated, nobody, at least one
  enum class Verdict : uint8_t { estimate, hold, wake };
  Verdict verdict_ = Verdict::estimate;
  bool woke_last_ = false;   // the last run woke
  bool paying_ = false;      // the score said waking paid
  int32_t woken_ = 0;
  bool decided_ = false;
  alignas(64) std::atomic<int32_t> wakes_to_pass_{0};  // helpers still to wake
  // per thread at work, and in all, the work a pass-on must leave, in positions
  // x 16 (0: unmeasured, any left will do)
  std::atomic<int64_t> pass_floor_per_{0};
  std::atomic<int64_t> pass_floor_base_{0};
  std::atomic<int64_t> first_arrival_{0};  // when the first woken helper got in
  std::atomic<int64_t> last_arrival_{0};   // and the last (counted only)
};

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_WAKE_POLICY_H_
