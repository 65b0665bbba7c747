// step_async: a step the caller does not wait for. The Batch's own thread
// (workers/async_runner.h) takes CallMutex and drives the pool, so every other
// call on the Batch, bind included, waits until the step has finished.
#ifndef SIMLOOM_CALLS_STEP_ASYNC_H_
#define SIMLOOM_CALLS_STEP_ASYNC_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch/fork.h"
#include "calls/array_view.h"

namespace simloom {

// an error of the Batch's thread, as plain data: the caller makes the exception
// anew, so that no exception object is shared between the threads
struct StepError {
  enum class Kind { None, Invalid, Failure, Other } kind = Kind::None;
  std::string what;
  std::vector<int64_t> failed;        // Failure
  std::vector<std::string> messages;  // Failure

  // the exception in flight on the Batch's thread
  static StepError current();
  [[noreturn]] void raise() const;
};

struct AsyncJob;

// the caller's handle on one step in flight
class AsyncStep {
 public:
  explicit AsyncStep(std::shared_ptr<const AsyncJob> job, int32_t num_sims)
      : job_(std::move(job)), num_sims_(num_sims) {}

  // true once wait() returns at once; in a process forked while the step was
  // in flight, always
  bool done();
  // waits with the interpreter released, interruptible on the main thread
  // (the step goes on, and a later wait returns its end); then raises the
  // step's SimulationError, if it had one, at every wait. In a process forked
  // while the step was in flight, raises a SimulationError naming the step's
  // simulations: the step runs in the parent, and their rows here are as the
  // fork found them, partly stepped
  void wait();

  // on the Batch's thread, once it holds CallMutex: false if the caller
  // withdrew the step first (then nothing runs)
  bool take() {
    int expected = kPosted;
    return claim_.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel);
  }
  void mark_started();
  void mark_finished(StepError error);
  // the checks refused the step: nothing ran
  void mark_refused(StepError error);
  // on the caller, detached: waits until the step took CallMutex and passed
  // its checks, and raises the checks' error if they refused it. False if a
  // signal handler raised meanwhile (the host holds its exception): the step
  // is withdrawn, or, if the Batch's thread had taken it already, left to run
  bool wait_started(void* host_token);

 private:
  static constexpr int kPosted = 0, kTaken = 1, kWithdrawn = 2;
  void finish(StepError error, bool refused);
  bool from_parent() const { return forks_seen.load(std::memory_order_relaxed) != forks_; }
  [[noreturn]] void raise_from_parent() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool finished_ = false;
  // started_ and finished_ as well, for a wait that spins before it sleeps
  std::atomic<bool> started_flag_{false};
  std::atomic<bool> finished_flag_{false};
  std::atomic<int> claim_{kPosted};
  bool refused_ = false;
  StepError error_;  // never changes once finished_flag_ is set
  std::shared_ptr<const AsyncJob> job_;  // which simulations it steps
  int32_t num_sims_;
  const uint64_t forks_ = forks_seen.load(std::memory_order_relaxed);
};

// returns once the step holds CallMutex and its checks passed (their errors
// raise here); the workers then step while the caller goes on
// reset_ids, state and step1 (end_with_step1) as for step
std::shared_ptr<AsyncStep> step_async(Batch& b, const ArrayView* ids, int32_t nstep,
                                      const ArrayView* reset_ids = nullptr,
                                      const ArrayView* state = nullptr, bool step1 = false);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_STEP_ASYNC_H_
