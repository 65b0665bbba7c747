/*
 * Builds the shared counters on first use; setting the variable to 0 still enables counting.
 */
#include "workers/pool_counters.h"

#include <cstdlib>

namespace simloom {

const bool kPoolCountersOn = std::getenv("SIMLOOM_POOL_COUNTERS") != nullptr;

PoolCounters& pool_counters() noexcept {
  static PoolCounters counters;
  return counters;
}

}  // namespace simloom
