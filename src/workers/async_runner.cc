#include "workers/async_runner.h"

#include <utility>

namespace simloom {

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
  lock.unlock();
  changed_.notify_all();
}

void AsyncRunner::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || job_; });
      if (!job_) return;
      job = std::move(job_);
      job_ = nullptr;
    }
    changed_.notify_all();  // a poster waiting for the slot
    job();
  }
}

}  // namespace simloom
