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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    posted_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

bool AsyncRunner::pass_baton() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return false;
  baton_ = true;
  return true;
}

void AsyncRunner::loop() {
  for (;;) {
    std::function<void()> job;
    spin_until([this] { return posted_.load(std::memory_order_acquire); }, kAwakeNs);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      posted_.store(!queue_.empty(), std::memory_order_relaxed);
    }
    job();
    unfinished_.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace simloom
