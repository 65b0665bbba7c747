// step_async: a step the caller does not wait for. The Batch's own thread
// (workers/async_runner.h) takes CallMutex and drives the pool, so every other
// call on the Batch, bind included, waits until the step has finished.
#ifndef SIMLOOM_CALLS_STEP_ASYNC_H_
#define SIMLOOM_CALLS_STEP_ASYNC_H_

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "batch/batch.h"
#include "calls/array_view.h"

namespace simloom {

// the caller's handle on one step in flight
class AsyncStep {
 public:
  bool done();
  // waits with the interpreter released; then raises the step's
  // SimulationError, if it had one, at every wait
  void wait();

  // on the Batch's thread
  void mark_started();
  void mark_finished(std::exception_ptr error);
  // the checks refused the step: nothing ran
  void mark_refused(std::exception_ptr error);
  // on the caller: until the step took CallMutex and passed its checks; the
  // checks' error, if they refused it
  std::exception_ptr wait_started();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool finished_ = false;
  std::exception_ptr error_;
  std::exception_ptr refused_;
};

// returns once the step holds CallMutex and its checks passed (their errors
// raise here); the workers then step while the caller goes on
// reset_ids and state as for step
std::shared_ptr<AsyncStep> step_async(Batch& b, const ArrayView* ids, int32_t nstep,
                                      const ArrayView* reset_ids = nullptr,
                                      const ArrayView* state = nullptr);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_STEP_ASYNC_H_
