// CallLock: proof, passed by reference, that the caller holds a Batch's
// CallMutex. Whatever changes the records a call reads asks for one, so that
// "under CallMutex" is a rule the compiler sees instead of a comment.
#ifndef SIMLOOM_BATCH_CALL_LOCK_H_
#define SIMLOOM_BATCH_CALL_LOCK_H_

namespace simloom {

class Batch;
class DetachedCall;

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
