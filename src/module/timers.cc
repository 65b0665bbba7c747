// MuJoCo's global timer callback. `import mujoco` sets mjcb_time so that
// mjData.timer is filled around every pipeline stage; a Batch never shows
// those timers, and on small models the callbacks are a large share of a step.
#include <pthread.h>

#include <mutex>
#include <new>

#include <mujoco/mujoco.h>

#include "module/docstrings.h"
#include "module/surface.h"

namespace simloom {

namespace {

std::mutex timers_mutex;
mjfTime cleared_timer = nullptr;  // what the last disable took away

// a thread of the parent may have held it at the fork; the child has no such
// thread, and would wait for it at its first change of the timers
void reset_timers_mutex_in_child() { new (&timers_mutex) std::mutex(); }

const bool registered_for_fork = pthread_atfork(nullptr, nullptr, reset_timers_mutex_in_child) == 0;

// returns whether timers were on before; enabling puts back only what we
// cleared, and never replaces a callback someone installed meanwhile
bool set_timers(bool enabled) {
  (void)registered_for_fork;
  std::lock_guard<std::mutex> lock(timers_mutex);
  bool was = mjcb_time != nullptr;
  if (!enabled && mjcb_time) {
    cleared_timer = mjcb_time;
    mjcb_time = nullptr;
  } else if (enabled && !mjcb_time && cleared_timer) {
    mjcb_time = cleared_timer;
  }
  return was;
}

bool timers_enabled() {
  std::lock_guard<std::mutex> lock(timers_mutex);
  return mjcb_time != nullptr;
}

}  // namespace

void def_timers(nb::module_& m) {
  m.def("set_mujoco_timers", &set_timers, nb::arg("enabled"), doc::kSetTimers);
  m.def("mujoco_timers_enabled", &timers_enabled);
}

}  // namespace simloom
