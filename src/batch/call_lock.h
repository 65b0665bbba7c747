// CallLock: proof, passed by reference, that the caller holds a Batch's
// CallMutex. Whatever changes the records a call reads asks for one, so that
// "under CallMutex" is a rule the compiler sees instead of a comment.
#ifndef SIMLOOM_BATCH_CALL_LOCK_H_
#define SIMLOOM_BATCH_CALL_LOCK_H_

#include <mutex>

namespace simloom {

class Batch;
class DetachedCall;

class CallLock {
 public:
  // throws std::logic_error unless lock holds b's CallMutex
  CallLock(const Batch& b, const std::unique_lock<std::mutex>& lock);
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;

 private:
  // a DetachedCall locks the mutex itself for the span of the call
  friend class DetachedCall;
  CallLock() = default;
};

}  // namespace simloom

#endif  // SIMLOOM_BATCH_CALL_LOCK_H_
