// The plan of a step with resets: which simulations step, and which state
// each reset one gets.
#include <cstring>
#include <stdexcept>

#include "calls/plans.h"

namespace simloom {

// Prepares a step with resets as plain per-simulation tables: a flag for whether it steps, and a
// pointer to its new state or null. check_resets first decides whether a call has resets at all;
// make_reset_plan then fills the tables and takes the union of both selections as the set to run.
// The union goes through a mark per simulation, so its ids come out ascending and without
// duplicates: {1, 4} and {0, 4} give {0, 1, 4}.
Selection union_of(int32_t num_sims, const Selection& a, const Selection& c) {
  if (a.all || c.all) return Selection{};
  Selection u;
  u.all = false;
  std::vector<uint8_t> in(size_t(num_sims), 0);
  for (int32_t sim : a.ids) in[sim] = 1;
  for (int32_t sim : c.ids) in[sim] = 1;
  for (int32_t sim = 0; sim < num_sims; ++sim) {
    if (in[sim]) u.ids.push_back(sim);
  }
  return u;
}

ResetPlan make_reset_plan(const Batch& b, const Selection& steps, const Selection& resets,
                          const ArrayView& state) {
  const int32_t count = resets.count(b.num_sims());
  const mjtNum* rows = static_cast<const mjtNum*>(
      check_array(state, "state", ElemType::Float64, {count, b.nstate()}));
  ResetPlan plan;
  const uint64_t n = uint64_t(count) * uint64_t(b.nstate());
  plan.rows.reset(new mjtNum[n ? n : 1]);
  // The plan keeps its own copy because step_async returns before the step has run, and the caller
  // may change the array by then.
  std::memcpy(plan.rows.get(), rows, sizeof(mjtNum) * n);
  plan.steps.assign(size_t(b.num_sims()), steps.all ? 1 : 0);
  for (int32_t sim : steps.ids) plan.steps[sim] = 1;
  plan.states.assign(size_t(b.num_sims()), nullptr);
  for (int32_t j = 0; j < count; ++j) {
    // State rows follow the reset list, not the simulation number: for resets {2, 5}, row 0 goes
    // to simulation 2 and row 1 to simulation 5.
    const int32_t sim = resets.all ? j : resets.ids[j];
    plan.states[sim] = plan.rows.get() + uint64_t(j) * b.nstate();
  }
  plan.selection = union_of(b.num_sims(), steps, resets);
  return plan;
}

const ArrayView* check_resets(const ArrayView* reset_ids, const ArrayView* state,
                              const ArrayView* history) {
  if (!reset_ids && !state) return nullptr;
  if (!reset_ids || !state) throw std::invalid_argument("reset and state go together");
  if (history) throw std::invalid_argument("history cannot be recorded in a step with resets");
  return state;
}

}  // namespace simloom
