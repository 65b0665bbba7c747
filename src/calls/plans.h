// What a rollout or a step with resets reads for each simulation: set on the
// Batch for the span of one call, as a query's function is.
#ifndef SIMLOOM_CALLS_PLANS_H_
#define SIMLOOM_CALLS_PLANS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include <mujoco/mujoco.h>

#include "batch/batch.h"
#include "calls/array_view.h"
#include "calls/selection.h"
#include "registry/field_info.h"

namespace simloom {

// one recorded field: written after every control step into
// out[position, k], step_bytes each; no field means the state row
struct RolloutRecord {
  const FieldInfo* field;
  uint8_t* out;
  uint64_t step_bytes;
};

struct RolloutPlan {
  const void* ctrl;  // (sims, steps, nu) by selection position
  bool ctrl_float32;
  int32_t nu;
  int32_t steps;
  std::vector<RolloutRecord> records;
};

// per simulation: whether it steps, and the state it is reset to (after its
// step, if it steps), or none
struct ResetPlan {
  std::vector<uint8_t> steps;
  std::vector<const mjtNum*> states;
  std::unique_ptr<mjtNum[]> rows;  // the caller's states, copied: workers write the Batch's rows
  Selection selection;             // the simulations that step or reset
  bool step1 = false;              // the stepping ones end with mj_step1 (end_with_step1)
};

// steps: the simulations that step; resets: those reset to the rows of state
ResetPlan make_reset_plan(const Batch& b, const Selection& steps, const Selection& resets,
                          const ArrayView& state);

// state if reset_ids and state are given together (and no history), none if neither
const ArrayView* check_resets(const ArrayView* reset_ids, const ArrayView* state,
                              const ArrayView* history);

Selection union_of(int32_t num_sims, const Selection& a, const Selection& c);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_PLANS_H_
