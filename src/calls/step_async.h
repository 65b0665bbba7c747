// step_async: a step the caller does not wait for. The caller takes CallMutex,
// runs the step's checks and hands the mutex to the Batch's own thread
// (workers/async_runner.h), which drives the pool and frees it once the step
// has finished, so every other call on the Batch, bind included, waits for
// it. A step_async made while steps are in flight queues behind them: the
// mutex passes from each to the next, and the queued step's checks run when
// its turn comes (their error raises at its wait).
#ifndef SIMLOOM_CALLS_STEP_ASYNC_H_
#define SIMLOOM_CALLS_STEP_ASYNC_H_

#include <atomic>
#include <chrono>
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
  // spare: the pool whose runs of this step leave a place to the waiting
  // caller (WorkerPool::run), or null
  AsyncStep(std::shared_ptr<const AsyncJob> job, int32_t num_sims, WorkerPool* spare)
      : job_(std::move(job)), num_sims_(num_sims), spare_(spare) {}

  // true once wait() returns at once; in a process forked while the step was
  // in flight, always
  bool done();
  // waits with the interpreter released (stepping simulations of the step in
  // the spare place, if its run leaves one), interruptible on the main thread
  // (the step goes on, and a later wait returns its end); then raises the
  // step's SimulationError, if it had one, at every wait. In a process forked
  // while the step was in flight, raises a SimulationError naming the step's
  // simulations: the step runs in the parent, and their rows here are as the
  // fork found them, partly stepped
  void wait();

  // on the Batch's thread, at the step's end (its checks refused it: nothing ran)
  void mark_finished(StepError error);

 private:
  // the spare place of the step's run, while one is open, until the step
  // ends or `until` passes
  void help(std::chrono::system_clock::time_point until);
  bool from_parent() const { return forks_seen.load(std::memory_order_relaxed) != forks_; }
  [[noreturn]] void raise_from_parent() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  // finished_ as well, for a wait that spins before it sleeps
  std::atomic<bool> finished_flag_{false};
  StepError error_;  // never changes once finished_flag_ is set
  std::shared_ptr<const AsyncJob> job_;  // which simulations it steps
  int32_t num_sims_;
  WorkerPool* spare_;  // kept alive by the Batch, which the handle keeps alive
  const uint64_t forks_ = forks_seen.load(std::memory_order_relaxed);
};

// returns once the step is queued: its checks passed here unless steps were in
// flight; the workers then step while the caller goes on. Waits only for a
// call of another thread that holds CallMutex (interruptibly, on the main
// thread). reset_ids, state and step1 (end_with_step1) as for step
std::shared_ptr<AsyncStep> step_async(Batch& b, const ArrayView* ids, int32_t nstep,
                                      const ArrayView* reset_ids = nullptr,
                                      const ArrayView* state = nullptr, bool step1 = false);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_STEP_ASYNC_H_
