// The monotonic clock the workers time themselves with.
#ifndef SIMLOOM_WORKERS_CLOCK_H_
#define SIMLOOM_WORKERS_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace simloom {

inline int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_CLOCK_H_
