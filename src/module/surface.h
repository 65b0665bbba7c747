// Pieces of the Python surface defined in their own files, registered by module.cc.
#ifndef SIMLOOM_MODULE_SURFACE_H_
#define SIMLOOM_MODULE_SURFACE_H_

#include <nanobind/nanobind.h>

#include "batch/batch.h"

namespace simloom {

namespace nb = nanobind;

// Batch.fields(): every bindable and expandable field with its shape, dtype and kind
void def_field_listing(nb::class_<Batch>& cls);

// set_mujoco_timers / mujoco_timers_enabled: MuJoCo's global mjcb_time
void def_timers(nb::module_& m);

// _pool_counters: the pools' wake-up counts, when SIMLOOM_POOL_COUNTERS is set
void def_pool_counters(nb::module_& m);

// ModelWatch: which fields of a user's MjModel were written since last accepted
void def_model_watch(nb::module_& m);

}  // namespace simloom

#endif  // SIMLOOM_MODULE_SURFACE_H_
