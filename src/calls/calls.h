// The Batch methods that run simulations: argument checks on the calling
// thread, then one dispatch.
#ifndef SIMLOOM_CALLS_CALLS_H_
#define SIMLOOM_CALLS_CALLS_H_

#include <cstdint>
#include <vector>

#include "batch/batch.h"
#include "calls/array_view.h"
#include "calls/selection.h"

namespace simloom {

// reset_ids (with state, one row per reset simulation): those simulations are
// reset to the given states in the same dispatch, after their step if they are
// also in ids. step1: end with mj_step1 instead of the Batch's forward setting
// (not with resets)
void step(Batch& b, const ArrayView* ids, int32_t nstep, const ArrayView* history,
          const ArrayView* reset_ids = nullptr, const ArrayView* state = nullptr,
          bool step1 = false);
void forward(Batch& b, const ArrayView* ids);
// state: (sims, nstate) rows the selected simulations are reset to (mj_resetData,
// then the row as mj_setState, then mj_forward) instead of a keyframe
void reset(Batch& b, const ArrayView* ids, int32_t keyframe, const ArrayView* state = nullptr);

// one recorded field of a rollout (none: the state rows) and the array it fills
struct RolloutOutput {
  const FieldInfo* field;
  const char* name;
  ArrayView array;
};
// the shape of a recorded field's array: (sims, steps, ...one simulation's value)
std::vector<int64_t> rollout_shape(const Batch& b, const FieldInfo* field, int64_t sims,
                                   int64_t steps);
// ctrl (sims, steps, nu), float64 or float32: each selected simulation runs
// `steps` control steps of nstep substeps each, as that many step calls would
void rollout(Batch& b, const ArrayView& ctrl, const Selection& selection, int32_t nstep,
             const std::vector<RolloutOutput>& outputs);
void set_const(Batch& b, const ArrayView* ids);

struct RayArgs {
  const ArrayView& pnt;
  const ArrayView& vec;
  const ArrayView& dist;
  const ArrayView* geomid;
  const ArrayView* normal;
  const ArrayView* geomgroup;
  bool flg_static;
  const ArrayView* bodyexclude;
  const ArrayView* ids;
};
void rays(Batch& b, const RayArgs& args);

void jac(Batch& b, const ArrayView* jacp, const ArrayView* jacr, const ArrayView& point,
         const ArrayView& body, const ArrayView* ids);

// ncon: (num_sims,) int32, each selected simulation's contact count at its state
void count_contacts(Batch& b, const ArrayView& ncon, const ArrayView* ids);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_CALLS_H_
