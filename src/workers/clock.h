// The monotonic clock the workers time themselves with, and the bounded spin
// they wait awake with before they block.
#ifndef SIMLOOM_WORKERS_CLOCK_H_
#define SIMLOOM_WORKERS_CLOCK_H_

#include <sched.h>

#include <chrono>
#include <cstdint>

namespace simloom {

inline int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// a pure busy spin starves the threads it waits for when the pool is as large
// as the machine (or the container) is: pause on every poll and give up the
// core now and then
inline void spin_pause(uint32_t& polls) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
  if ((++polls & 31) == 0) sched_yield();
}

// polls until ready() holds or `ns` passed; true if ready. A thread handed
// work every millisecond or so is then found awake, instead of paying a
// wake-up (which on a loaded machine can take longer than the work)
template <typename Ready>
bool spin_until(const Ready& ready, int64_t ns) {
  if (ready()) return true;
  const int64_t deadline = now_ns() + ns;
  uint32_t polls = 0;
  while (!ready()) {
    spin_pause(polls);
    if ((polls & 7) == 0 && now_ns() >= deadline) return ready();
  }
  return true;
}

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_CLOCK_H_
