// AsyncRunner: one thread of a Batch's own that runs calls the caller does not
// wait for (step_async), one at a time, in the order they were posted.
#ifndef SIMLOOM_WORKERS_ASYNC_RUNNER_H_
#define SIMLOOM_WORKERS_ASYNC_RUNNER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "workers/clock.h"

namespace simloom {

class AsyncRunner {
 public:
  AsyncRunner();
  // joins after the job in hand, if any, has run
  ~AsyncRunner();
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;

  // hands job to the thread; waits while an earlier job has not been taken yet
  void post(std::function<void()> job);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  std::atomic<bool> posted_{false};  // job_ is set: read without the mutex while spinning
  bool stop_ = false;
  std::thread thread_;  // last: started once the members above exist
};

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_ASYNC_RUNNER_H_
