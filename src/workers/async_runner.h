// AsyncRunner: one thread of a Batch's own that runs calls the caller does not
// wait for (step_async), one at a time, in the order they were posted. A job
// may leave what it holds (the Batch's CallMutex) to the job queued behind it:
// the baton.
#ifndef SIMLOOM_WORKERS_ASYNC_RUNNER_H_
#define SIMLOOM_WORKERS_ASYNC_RUNNER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "workers/clock.h"

namespace simloom {

class AsyncRunner {
 public:
  AsyncRunner();
  // runs the jobs still queued, then joins
  ~AsyncRunner();
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;

  // queues job behind those posted before; never waits for them
  void post(std::function<void()> job);

  // no job is queued or running (a hint: a post may follow at once)
  bool idle() const { return unfinished_.load(std::memory_order_acquire) == 0; }

  // inside a job: hands the baton to the job queued behind it; false, and
  // nothing handed, if none is queued
  bool pass_baton();
  // inside a job: whether the job before it handed it the baton
  bool take_baton() {
    const bool had = baton_;
    baton_ = false;
    return had;
  }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::atomic<bool> posted_{false};  // queue_ is not empty: read without the mutex while spinning
  std::atomic<int32_t> unfinished_{0};  // posted and not yet run to their end
  bool baton_ = false;  // the runner thread's own
  bool stop_ = false;
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_ASYNC_RUNNER_H_
