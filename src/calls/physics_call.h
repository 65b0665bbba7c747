// The per-simulation physics call: prepare the worker's model, load one
// simulation into the worker's mjData, apply pending writes, run MuJoCo, save.
#ifndef SIMLOOM_CALLS_PHYSICS_CALL_H_
#define SIMLOOM_CALLS_PHYSICS_CALL_H_

#include <cstdint>

#include <mujoco/mujoco.h>

#include "batch/batch.h"

namespace simloom {

// must run inside the trap (trapped_call): a MuJoCo error leaves it at once
// position: sim's place in the call's selection (a rollout's rows)
void physics_call(Batch& b, int32_t worker, int32_t sim, int32_t position, CallKind kind,
                  int32_t count, mjtNum* history) noexcept;

// the body of every per-simulation task: physics_call inside the trap. Returns
// normally whether or not the simulation failed, recording a failure in the
// Batch's Failures
void trapped_call(Batch& b, int32_t worker, int32_t sim, int32_t position, CallKind kind,
                  int32_t arg, mjtNum* history) noexcept;

// puts back the template's values of what set_const recomputes
void restore_worker_model(const Batch& b, mjModel* m) noexcept;

}  // namespace simloom

#endif  // SIMLOOM_CALLS_PHYSICS_CALL_H_
