#include "workers/async_runner.h"

#include <utility>

namespace simloom {

namespace {

// how long the thread stays awake after a job, waiting for the next: a policy's
// step between two asynchronous steps is about a millisecond
constexpr int64_t kAwakeNs = 2'000'000;

}  // namespace

AsyncRunner::AsyncRunner() : thread_([this] { loop(); }) {}

AsyncRunner::~AsyncRunner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void AsyncRunner::post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !job_; });
  job_ = std::move(job);
  posted_.store(true, std::memory_order_release);
  lock.unlock();
  changed_.notify_all();
}

void AsyncRunner::loop() {
  for (;;) {
    std::function<void()> job;
    spin_until([this] { return posted_.load(std::memory_order_acquire); }, kAwakeNs);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || job_; });
      if (!job_) return;
      job = std::move(job_);
      job_ = nullptr;
      posted_.store(false, std::memory_order_relaxed);
    }
    changed_.notify_all();  // a poster waiting for the slot
    job();
  }
}

}  // namespace simloom
