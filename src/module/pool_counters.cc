// _pool_counters(): the pools' wake-up figures for bench/overhead.py. They are
// counted only when SIMLOOM_POOL_COUNTERS is set at start-up; without it every
// figure reads 0 and the dict says so.
#include <nanobind/nanobind.h>

#include "module/surface.h"
#include "workers/pool_counters.h"

namespace simloom {

namespace {

nb::dict read_pool_counters(bool reset) {
  PoolCounters& counters = pool_counters();
  nb::dict out;
  out["enabled"] = kPoolCountersOn;
#define SIMLOOM_READ_COUNTER(name, what) \
  out[#name] = reset ? counters.name.exchange(0) : counters.name.load();
  SIMLOOM_POOL_COUNTERS(SIMLOOM_READ_COUNTER)
#undef SIMLOOM_READ_COUNTER
  return out;
}

}  // namespace

void def_pool_counters(nb::module_& m) {
  m.def("_pool_counters", &read_pool_counters, nb::arg("reset") = false);
}

}  // namespace simloom
