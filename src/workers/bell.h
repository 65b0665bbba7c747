// Bell: where a pool's helper threads block, woken by name. One ring wakes
// exactly the helpers whose bits it names, in one system call (on Linux a futex
// with a wake mask): a condition variable wakes only any one waiter, or all.
// Elsewhere every ring wakes every waiter, and those it did not name wait again.
#ifndef SIMLOOM_WORKERS_BELL_H_
#define SIMLOOM_WORKERS_BELL_H_

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace simloom {

class Bell {
 public:
  // the rings so far; a waiter reads it before it checks whether it was woken,
  // and waits on it, so that a ring in between is not lost
  uint32_t rung() const noexcept { return rings_.load(std::memory_order_acquire); }

  // blocks until a ring after `seen` names `bit`, or spuriously
  void wait(uint32_t seen, uint32_t bit) noexcept;
  // wakes the waiters whose bit is in mask
  void ring(uint32_t mask) noexcept;

 private:
  std::atomic<uint32_t> rings_{0};
#if !defined(__linux__)
  std::mutex mutex_;
  std::condition_variable rang_;
#endif
};

#if defined(__linux__)
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex is the atomic's word");

inline void Bell::wait(uint32_t seen, uint32_t bit) noexcept {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&rings_), FUTEX_WAIT_BITSET_PRIVATE, seen,
          nullptr, nullptr, bit);
}

inline void Bell::ring(uint32_t mask) noexcept {
  rings_.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&rings_), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX,
          nullptr, nullptr, mask);
}
#else
inline void Bell::wait(uint32_t seen, uint32_t) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  rang_.wait(lock, [&] { return rings_.load(std::memory_order_acquire) != seen; });
}

inline void Bell::ring(uint32_t) noexcept {
  rings_.fetch_add(1, std::memory_order_release);
  { std::lock_guard<std::mutex> lock(mutex_); }
  rang_.notify_all();
}
#endif

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_BELL_H_
