// The per-simulation physics call: prepare the worker's model, load one
// simulation into the worker's mjData, apply pending writes, run MuJoCo, save.
#ifndef SIMLOOM_FIELDS_PHYSICS_CALL_H_
#define SIMLOOM_FIELDS_PHYSICS_CALL_H_

#include <cstdint>

#include <mujoco/mujoco.h>

#include "batch/batch.h"

namespace simloom {

// must run inside the trap (trapped_call): a MuJoCo error leaves it at once
void physics_call(Batch& b, int32_t worker, int32_t sim, CallKind kind, int32_t count,
                  mjtNum* history) noexcept;

// bindings (mjData fields)
void copy_in(const Binding& binding, int32_t sim, mjData* d) noexcept;
void copy_out(const Binding& binding, int32_t sim, mjData* d) noexcept;

// expansions (mjModel and mjOption fields)
void apply_expansion(const Expansion& e, int32_t sim, mjModel* m) noexcept;
void write_back_expansion(const Expansion& e, int32_t sim, const mjModel* m) noexcept;
void restore_worker_model(const Batch& b, mjModel* m) noexcept;

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_PHYSICS_CALL_H_
