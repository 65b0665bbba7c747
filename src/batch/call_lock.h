// CallMutex: one call at a time on a Batch. CallLock: proof, passed by
// reference, that the caller holds it. Whatever changes the records a call
// reads asks for one, so that "under CallMutex" is a rule the compiler sees
// instead of a comment.
#ifndef SIMLOOM_BATCH_CALL_LOCK_H_
#define SIMLOOM_BATCH_CALL_LOCK_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace simloom {

class Batch;
class DetachedCall;

// a timed mutex that one thread may lock and another unlock: step_async's
// caller runs a step's checks under it and hands it to the Batch's own thread,
// which unlocks it once the step is done. Holding it is a flag under a plain
// mutex, so the hand-over is an ordinary release and acquire
class CallMutex {
 public:
  bool try_lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& until) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!free_.wait_until(lock, until, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

// b's CallMutex, for the check below (defined in call_lock.cc, which sees Batch)
const void* call_mutex_of(const Batch& b);
[[noreturn]] void refuse_call_lock();

class CallLock {
 public:
  // throws std::logic_error unless lock (a std::unique_lock) holds b's CallMutex
  template <typename Lock>
  CallLock(const Batch& b, const Lock& lock) {
    if (!lock.owns_lock() || static_cast<const void*>(lock.mutex()) != call_mutex_of(b)) {
      refuse_call_lock();
    }
  }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

 private:
  // a DetachedCall locks the mutex itself for the span of the call
  friend class DetachedCall;
  CallLock() = default;
};

}  // namespace simloom

#endif  // SIMLOOM_BATCH_CALL_LOCK_H_
