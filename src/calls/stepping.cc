// step, forward and reset.
#include <cstring>
#include <stdexcept>

#include "calls/calls.h"
#include "calls/overlap.h"
#include "calls/plans.h"
#include "calls/selection.h"
#include "calls/dispatch.h"

namespace simloom {

namespace {

// Translates the public stepping calls into a call kind, a selection and a count, and passes them
// to the dispatcher. Calls without given states go through dispatch_physics. Calls with states,
// from either step or reset, meet in step_and_reset, which builds a plan and runs it over the
// union of stepped and reset simulations. The argument checks shown here come before any dispatch.
mjtNum* check_history(const Batch& b, const ArrayView& h, int32_t sims, int32_t nstep) {
  if (h.ndim != 3 || h.shape[0] != sims || h.shape[1] != nstep || h.shape[2] != b.nstate()) {
    throw std::invalid_argument("history must have shape (sims, nstep, nstate)");
  }
  if (!h.is(kDlFloat, 64)) {
    throw std::invalid_argument(std::string("history must be ") + dtype_name(ElemType::Float64));
  }
  if (!h.on_cpu() || !is_c_contiguous(h)) {
    throw std::invalid_argument("history must be a C-contiguous CPU array");
  }
  return static_cast<mjtNum*>(h.data);
}

void step_and_reset(Batch& b, const Selection& steps, int32_t nstep, const Selection& resets,
                    const ArrayView& state, bool step1) {
  ResetPlan plan = make_reset_plan(b, steps, resets, state);
  plan.step1 = step1;
  dispatch_planned(b, &CallPlans::resets, plan, CallKind::StepReset, plan.selection, nstep);
}

}  // namespace

void step(Batch& b, const ArrayView* ids, int32_t nstep, const ArrayView* history,
          const ArrayView* reset_ids, const ArrayView* state, bool step1) {
  if (nstep < 1) throw std::invalid_argument("nstep must be >= 1");
  Selection selection = parse_ids(b.num_sims(), ids);
  // This also refuses history together with resets, so the branch below can ignore history.
  if (check_resets(reset_ids, state, history)) {
    step_and_reset(b, selection, nstep, parse_ids(b.num_sims(), reset_ids), *state, step1);
    return;
  }
  mjtNum* rows = nullptr;
  if (history) {
    rows = check_history(b, *history, selection.count(b.num_sims()), nstep);
    check_apart(b, {span_of(history, "history")}, {});
  }
  CallKind kind = step1 ? CallKind::StepThenStep1 : CallKind::Step;
  dispatch_physics(b, kind, std::move(selection), nstep, rows);
}

void forward(Batch& b, const ArrayView* ids) {
  Selection selection = parse_ids(b.num_sims(), ids);
  dispatch_physics(b, CallKind::Forward, std::move(selection), 0, nullptr);
}

void reset(Batch& b, const ArrayView* ids, int32_t keyframe, const ArrayView* state) {
  // -1 means no keyframe, so a model without keyframes accepts -1 alone.
  if (keyframe < -1 || int64_t(keyframe) >= int64_t(b.template_model()->nkey)) {
    throw std::invalid_argument("keyframe out of range");
  }
  Selection selection = parse_ids(b.num_sims(), ids);
  if (state) {
    if (keyframe != -1) throw std::invalid_argument("a reset takes a keyframe or states, not both");
    Selection none;
    // A default Selection means every simulation. Clearing all while ids is empty makes it mean
    // none; otherwise this reset would also step the whole batch.
    none.all = false;
    step_and_reset(b, none, 1, selection, *state, false);
    return;
  }
  // The keyframe travels in the argument that carries the step count for a step.
  dispatch_physics(b, CallKind::Reset, std::move(selection), keyframe, nullptr);
}

}  // namespace simloom
