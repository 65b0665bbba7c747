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

// the caller's handle on one step in flight
class AsyncStep {
 public:
  bool done();
  // waits with the interpreter released; then raises the step's
  // SimulationError, if it had one, at every wait
  void wait();

  // on the Batch's thread
  void mark_started();
  void mark_finished(StepError error);
  // the checks refused the step: nothing ran
  void mark_refused(StepError error);
  // on the caller: waits until the step took CallMutex and passed its checks;
  // raises the checks' error if they refused it
  void wait_started();

 private:
  void finish(StepError error, bool refused);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool finished_ = false;
  // started_ and finished_ as well, for a wait that spins before it sleeps
  std::atomic<bool> started_flag_{false};
  std::atomic<bool> finished_flag_{false};
  bool refused_ = false;
  StepError error_;
};

// returns once the step holds CallMutex and its checks passed (their errors
// raise here); the workers then step while the caller goes on
// reset_ids and state as for step
std::shared_ptr<AsyncStep> step_async(Batch& b, const ArrayView* ids, int32_t nstep,
                                      const ArrayView* reset_ids = nullptr,
                                      const ArrayView* state = nullptr);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_STEP_ASYNC_H_
