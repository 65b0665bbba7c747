// MuJoCo's global timer callback. `import mujoco` sets mjcb_time so that
// mjData.timer is filled around every pipeline stage; a Batch never shows
// those timers, and on small models the callbacks are a large share of a step.
#include <mutex>

#include <mujoco/mujoco.h>

#include "module/docstrings.h"
#include "module/surface.h"

namespace simloom {

namespace {

std::mutex timers_mutex;
mjfTime cleared_timer = nullptr;  // what the last disable took away

// returns whether timers were on before; enabling puts back only what we
// cleared, and never replaces a callback someone installed meanwhile
bool set_timers(bool enabled) {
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
