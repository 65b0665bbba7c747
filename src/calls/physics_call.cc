// Runs inside the trap: keep every frame here free of objects with destructors.
#include "calls/physics_call.h"

#include <cstring>
#include <type_traits>

#include "trap/trap.h"
#include "calls/plans.h"

namespace simloom {

namespace {

bool rows_differ(const mjtNum* a, const mjtNum* b, int32_t n) noexcept {
  return std::memcmp(a, b, sizeof(mjtNum) * uint64_t(n)) != 0;
}

// the caller's edits of the state row go on top of the state the reset left
void merge_state_edits(const Batch& b, const mjModel* m, mjData* d, int32_t sim) noexcept {
  const mjtNum* row = b.state_row(sim);
  const mjtNum* shadow = b.shadow_row(sim);
  if (!rows_differ(row, shadow, b.nstate())) return;
  mj_markStack(d);
  mjtNum* scratch = mj_stackAllocNum(d, b.nstate());
  b.state_copy().get(m, d, scratch);
  for (int32_t i = 0; i < b.nstate(); ++i) {
    if (std::memcmp(&row[i], &shadow[i], sizeof(mjtNum)) != 0) scratch[i] = row[i];
  }
  b.state_copy().set(m, d, scratch);
  mj_freeStack(d);
}

// the given state on top of mj_resetData, as mj_resetData then mj_setState
void reset_to(const Batch& b, const mjModel* m, mjData* d, const mjtNum* state) noexcept {
  mj_resetData(m, d);
  b.state_copy().set(m, d, state);
}

// a simulation of a StepReset call that only resets: its stored state is replaced
const mjtNum* reset_only(const Batch& b, int32_t sim, CallKind kind) noexcept {
  if (kind != CallKind::StepReset || b.plans().resets->steps[sim]) return nullptr;
  return b.plans().resets->states[sim];
}

void load_simulation(const Batch& b, const mjModel* m, mjData* d, int32_t sim, CallKind kind,
                     int32_t count) noexcept {
  if (const mjtNum* state = reset_only(b, sim, kind)) {
    reset_to(b, m, d, state);
    return;
  }
  if (kind == CallKind::Reset) {
    if (count < 0) {
      mj_resetData(m, d);
    } else {
      mj_resetDataKeyframe(m, d, count);
    }
    merge_state_edits(b, m, d, sim);
    return;
  }
  b.state_copy().set(m, d, b.state_row(sim));
  std::memcpy(d->warning, b.warning_row(sim), sizeof(mjWarningStat) * mjNWARNING);
}

// step1: mj_step1 in place of the forward setting, as dm_control's Physics ends a control step
void after_steps(const Batch& b, const mjModel* m, mjData* d, bool step1 = false) noexcept {
  if (step1) {
    mj_step1(m, d);
  } else if (b.forward()) {
    mj_forward(m, d);
  }
  if (b.rne_post_constraint()) mj_rnePostConstraint(m, d);
}

// false if a Ctrl-C abandoned the simulation at a substep boundary: then
// nothing of it is saved
bool run_steps(Batch& b, int32_t worker, const mjModel* m, mjData* d, int32_t count,
               mjtNum* history, bool step1) noexcept {
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0 && b.interrupt().poll(worker)) {
      b.interrupt().abandoned();
      return false;
    }
    mj_step(m, d);
    if (history) b.state_copy().get(m, d, history + uint64_t(i) * b.nstate());
  }
  // cfrc_ext, cfrc_int and cacc exist only after mj_rnePostConstraint, as in gymnasium's envs
  after_steps(b, m, d, step1);
  return true;
}

void set_rollout_ctrl(const RolloutPlan& p, mjData* d, uint64_t at) noexcept {
  if (!p.ctrl_float32) {
    std::memcpy(d->ctrl, static_cast<const mjtNum*>(p.ctrl) + at, sizeof(mjtNum) * uint64_t(p.nu));
    return;
  }
  const float* c = static_cast<const float*>(p.ctrl) + at;
  for (int32_t i = 0; i < p.nu; ++i) d->ctrl[i] = static_cast<mjtNum>(c[i]);
}

// each control step as one step call with ctrl written would run it, the
// recorded fields copied out after it; false if a Ctrl-C abandoned it
bool run_rollout(Batch& b, int32_t worker, const mjModel* m, mjData* d, int32_t position,
                 int32_t nstep) noexcept {
  const RolloutPlan& p = *b.plans().rollout;
  for (int32_t k = 0; k < p.steps; ++k) {
    const uint64_t at = uint64_t(position) * uint64_t(p.steps) + uint64_t(k);
    set_rollout_ctrl(p, d, at * uint64_t(p.nu));
    for (int32_t i = 0; i < nstep; ++i) {
      if ((k > 0 || i > 0) && b.interrupt().poll(worker)) {
        b.interrupt().abandoned();
        return false;
      }
      mj_step(m, d);
    }
    after_steps(b, m, d);
    for (const RolloutRecord& r : p.records) {
      uint8_t* dst = r.out + at * r.step_bytes;
      if (r.field) {
        std::memcpy(dst, r.field->in(d), r.step_bytes);
      } else {
        b.state_copy().get(m, d, reinterpret_cast<mjtNum*>(dst));
      }
    }
  }
  return true;
}

// stepped first if it steps, then reset to its given state if it has one
bool run_step_reset(Batch& b, int32_t worker, const mjModel* m, mjData* d, int32_t sim,
                    int32_t nstep) noexcept {
  const ResetPlan& p = *b.plans().resets;
  if (p.steps[sim]) {
    if (!run_steps(b, worker, m, d, nstep, nullptr, p.step1)) return false;
    if (p.states[sim]) reset_to(b, m, d, p.states[sim]);
  }
  if (p.states[sim]) mj_forward(m, d);
  return true;
}

// after forward, the worker's mj_rnePostConstraint outputs belong to whichever
// simulation it last stepped: each row keeps its own simulation's values instead
bool keeps_row(const Batch& b, const Binding& binding, CallKind kind) noexcept {
  return kind == CallKind::Forward && b.rne_post_constraint() && binding.post_constraint;
}

void save_simulation(Batch& b, const mjModel* m, mjData* d, int32_t sim, CallKind kind) noexcept {
  mjtNum* row = b.state_row(sim);
  b.state_copy().get(m, d, row);
  std::memcpy(b.shadow_row(sim), row, sizeof(mjtNum) * uint64_t(b.nstate()));
  std::memcpy(b.warning_row(sim), d->warning, sizeof(mjWarningStat) * mjNWARNING);
  for (const auto& binding : b.fields().bindings()) {
    if (!binding->is_view() && !keeps_row(b, *binding, kind)) copy_out(*binding, sim, d);
  }
}


// mj_setConst on this simulation's expanded model, from a fresh mjData, so the
// result never depends on whichever simulation ran on this worker before
void set_const_call(Batch& b, mjModel* m, mjData* d, int32_t sim) noexcept {
  mj_resetData(m, d);
  mj_setConst(m, d);
  // asset rows (hfield_data) are inputs mj_setConst never writes: they stay
  // the caller's, so a write racing this call is not undone
  for (const auto& e : b.fields().expansions()) {
    if (!e->field->is_asset) write_back_expansion(*e, sim, m);
  }
  b.model_scalars(sim).load_from(m);
  for (size_t i = 0; i < b.set_const_fields().size(); ++i) {
    const FieldInfo* f = b.set_const_fields()[i];
    if (b.fields().is_expanded(f) || b.set_const_changed(i).load(std::memory_order_relaxed)) {
      continue;
    }
    if (std::memcmp(f->in(m), f->in(b.template_model()), f->bytes()) != 0) {
      b.set_const_changed(i).store(1, std::memory_order_relaxed);
    }
  }
  restore_worker_model(b, m);
}

}  // namespace

void restore_worker_model(const Batch& b, mjModel* m) noexcept {
  const mjModel* t = b.template_model();
  for (const FieldInfo* f : b.set_const_fields()) std::memcpy(f->in(m), f->in(t), f->bytes());
  ModelScalars scalars;
  scalars.load_from(t);
  scalars.store_into(m);
  m->npolygonmax = t->npolygonmax;
  m->nmeshdegmax = t->nmeshdegmax;
}

void physics_call(Batch& b, int32_t worker, int32_t sim, int32_t position, CallKind kind,
                  int32_t count, mjtNum* history) noexcept {
  mjModel* m = b.worker_model(worker);
  mjData* d = b.worker_data(worker);

  if (kind == CallKind::SetConst) restore_worker_model(b, m);
  // integer fields from their checked rows: see Expansion
  for (const auto& e : b.fields().expansions()) apply_expansion(*e, sim, m);
  if (kind == CallKind::SetConst) {
    set_const_call(b, m, d, sim);
    return;
  }
  if (b.has_worker_models()) b.model_scalars(sim).store_into(m);

  load_simulation(b, m, d, sim, kind, count);
  for (const auto& binding : b.fields().bindings()) copy_in(*binding, sim, d);

  switch (kind) {
    case CallKind::Step:
    case CallKind::StepThenStep1:
      if (!run_steps(b, worker, m, d, count, history, kind == CallKind::StepThenStep1)) return;
      break;
    case CallKind::Rollout:
      if (!run_rollout(b, worker, m, d, position, count)) return;
      break;
    case CallKind::StepReset:
      if (!run_step_reset(b, worker, m, d, sim, count)) return;
      break;
    case CallKind::Forward:
    case CallKind::Reset:
      mj_forward(m, d);
      break;
    case CallKind::Query:
      b.plans().query->run(b.plans().query->self, m, d, sim);
      return;
    case CallKind::SetConst:
      return;
  }
  save_simulation(b, m, d, sim, kind);
}

namespace {

struct CallArgs {
  Batch* batch;
  int32_t worker;
  int32_t sim;
  int32_t position;
  CallKind kind;
  int32_t arg;
  mjtNum* history;
};
static_assert(std::is_trivially_destructible_v<CallArgs>, "a trapped error jumps over it");

void run_physics_call(void* p) noexcept {
  const CallArgs* a = static_cast<const CallArgs*>(p);
  physics_call(*a->batch, a->worker, a->sim, a->position, a->kind, a->arg, a->history);
}

}  // namespace

void trapped_call(Batch& b, int32_t worker, int32_t sim, int32_t position, CallKind kind,
                  int32_t arg, mjtNum* history) noexcept {
  CallArgs args{&b, worker, sim, position, kind, arg, history};
  if (run_trapped(run_physics_call, &args)) return;

  // put the worker back in order for the next simulation
  if (kind == CallKind::SetConst) restore_worker_model(b, b.worker_model(worker));
  mj_resetData(b.template_model(), b.worker_data(worker));
  b.failures().record(worker, sim, trap_message());
}

}  // namespace simloom
