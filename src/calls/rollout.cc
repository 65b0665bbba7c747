// rollout: K control steps of every selected simulation in one dispatch, the
// recorded fields written after each, with no Python between the steps.
#include <stdexcept>
#include <string>
#include <vector>

#include "calls/calls.h"
#include "calls/overlap.h"
#include "calls/plans.h"
#include "calls/dispatch.h"

namespace simloom {

namespace {

// Checks the controls and the output arrays, gathers their pointers in a plan, and runs the whole
// plan in a single dispatch. The controls come first because their second dimension sets the
// number of control steps, which the expected shape of each output depends on. Arrays hold one
// block per selected simulation, so ids {3, 7} need a first dimension of 2.
const void* check_ctrl(const Batch& b, const ArrayView& ctrl, int64_t sims, bool* float32) {
  const int64_t nu = b.template_model()->nu;
  if (ctrl.ndim != 3 || ctrl.shape[0] != sims || ctrl.shape[2] != nu) {
    throw std::invalid_argument("ctrl must have shape (sims, steps, nu) = (" +
                                std::to_string(sims) + ", steps, " + std::to_string(nu) + ")");
  }
  *float32 = ctrl.is(kDlFloat, 32);
  if (!*float32 && !ctrl.is(kDlFloat, 64)) {
    throw std::invalid_argument("ctrl must be float64 or float32");
  }
  // Only the bare pointer is returned, without strides, so the data must lie densely in host
  // memory.
  if (!ctrl.on_cpu() || !is_c_contiguous(ctrl)) {
    throw std::invalid_argument("ctrl must be a C-contiguous CPU array");
  }
  // rollout narrows the step count to int32_t; this bound keeps that cast exact.
  if (ctrl.shape[1] > INT32_MAX) throw std::invalid_argument("ctrl has too many steps");
  return ctrl.data;
}

}  // namespace

// A null field stands for the full state row. For 4 simulations and 10 steps, a 3 by 2 field gives
// {4, 10, 3, 2}, a scalar field gives {4, 10}, and the state gives {4, 10, nstate}.
std::vector<int64_t> rollout_shape(const Batch& b, const FieldInfo* f, int64_t sims,
                                   int64_t steps) {
  std::vector<int64_t> shape{sims, steps};
  if (!f) {
    shape.push_back(b.nstate());
  } else if (f->ndim >= 1) {
    shape.push_back(f->rows);
    if (f->ndim == 2) shape.push_back(f->cols);
  }
  return shape;
}

void rollout(Batch& b, const ArrayView& ctrl, const Selection& selection, int32_t nstep,
             const std::vector<RolloutOutput>& outputs) {
  if (nstep < 1) throw std::invalid_argument("nstep must be >= 1");
  const int64_t sims = selection.count(b.num_sims());
  RolloutPlan plan;
  plan.ctrl = check_ctrl(b, ctrl, sims, &plan.ctrl_float32);
  plan.nu = b.template_model()->nu;
  plan.steps = static_cast<int32_t>(ctrl.shape[1]);

  std::vector<Span> written;
  for (const RolloutOutput& o : outputs) {
    ElemType type = o.field ? o.field->elem_type : ElemType::Float64;
    void* data = check_array(o.array, o.name, type, rollout_shape(b, o.field, sims, plan.steps));
    // The size of one record, that is one simulation after one control step.
    uint64_t bytes = o.field ? o.field->bytes() : sizeof(mjtNum) * uint64_t(b.nstate());
    plan.records.push_back({o.field, static_cast<uint8_t*>(data), bytes});
    written.push_back(span_of(&o.array, o.name));
  }
  check_apart(b, written, {span_of(&ctrl, "ctrl")});
  // Comes after the checks, so an empty rollout still refuses badly shaped or overlapping arrays.
  if (sims == 0 || plan.steps == 0) return;
  dispatch_planned(b, &CallPlans::rollout, plan, CallKind::Rollout, selection, nstep);
}

}  // namespace simloom
