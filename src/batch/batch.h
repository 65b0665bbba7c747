// Batch: N simulations of one MuJoCo model, each kept between calls as a row of
// integration state plus its warning counters, run on a per-Batch worker pool.
#ifndef SIMLOOM_BATCH_BATCH_H_
#define SIMLOOM_BATCH_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <mujoco/mujoco.h>

#include "batch/failures.h"
#include "batch/state_copy.h"
#include "batch/call_lock.h"
#include "fields/field_store.h"
#include "registry/field_info.h"
#include "workers/async_runner.h"
#include "workers/interrupt.h"
#include "workers/pool.h"

namespace simloom {

// mjSTATE_INTEGRATION of the release we build against
constexpr int kStateMask = 0x3FFF;
constexpr int kSleepBit = 1 << 4;  // mjENBL_SLEEP

// the mjModel scalars outside the field tables that mj_setConst writes
struct ModelScalars {
  mjtSize ngravcomp;
  mjtBool flg_gravcomp;
  mjtBool flg_surfacevel;
  mjtBool flg_adhesion;
  mjStatistic stat;

  void load_from(const mjModel* m);
  void store_into(mjModel* m) const;
};

static_assert(offsetof(mjModel, ngravcomp) == 0x2B0, "mjModel layout changed");
static_assert(offsetof(mjModel, npolygonmax) == 0x2D0, "mjModel layout changed");
static_assert(offsetof(mjModel, nmeshdegmax) == 0x2D8, "mjModel layout changed");
static_assert(offsetof(mjModel, flg_gravcomp) == 0x310, "mjModel layout changed");
static_assert(offsetof(mjModel, flg_adhesion) == 0x312, "mjModel layout changed");
static_assert(offsetof(mjModel, opt) == 0x318, "mjModel layout changed");
static_assert(offsetof(mjModel, stat) == 0x6C0, "mjModel layout changed");

// StepThenStep1: the steps, then mj_step1 in place of any forward (the ending of dm_control's
// Physics: position and velocity stages of the new state, acceleration stage of the last substep).
// Rollout: a control sequence per simulation (calls/plans.h); StepReset: a
// step of some simulations and a reset to given states of some (maybe the
// same, after their step), in one dispatch
enum class CallKind : int32_t {
  Step = 0, Forward = 1, Reset = 2, SetConst = 3, Query = 4, StepThenStep1 = 5, Rollout = 6,
  StepReset = 7
};

// what a query runs for one simulation, on a worker, with the model and data
// the physics call prepared; must be safe to call from several workers at once
struct QueryFunction {
  void (*run)(const void* self, const mjModel* m, mjData* d, int32_t sim) noexcept;
  const void* self;
};

// a query runs inside the trap: what it holds must survive being jumped over
template <typename F>
QueryFunction make_query(const F& f) {
  static_assert(std::is_trivially_destructible_v<F>, "a trapped error jumps over it");
  static_assert(noexcept(f(nullptr, nullptr, 0)), "a trapped error jumps over it");
  return {[](const void* self, const mjModel* m, mjData* d, int32_t sim) noexcept {
            (*static_cast<const F*>(self))(m, d, sim);
          },
          &f};
}

struct RolloutPlan;  // calls/plans.h
struct ResetPlan;

class Batch {
 public:
  Batch(uintptr_t model_address, int32_t num_sims, int32_t num_threads, bool forward,
        bool rne_post_constraint);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  int32_t num_threads() const { return pool->count(); }
  int32_t nworkers() const { return static_cast<int32_t>(worker_data.size()); }

  mjtNum* state_row(int32_t sim) const { return state_rows.get() + uint64_t(sim) * nstate; }
  mjtNum* shadow_row(int32_t sim) const { return state_shadow.get() + uint64_t(sim) * nstate; }
  mjWarningStat* warning_row(int32_t sim) const {
    return warning_rows.get() + uint64_t(sim) * mjNWARNING;
  }
  mjModel* worker_model(int32_t w) const {
    return worker_models.empty() ? template_model : worker_models[w];
  }

  const FieldInfo& lookup(TableKind which, const std::string& name) const {
    return lookup_field(data_fields, model_fields, which, name);
  }

  int32_t num_sims;
  int32_t requested_threads;  // as given: 0 counts the CPUs of whichever machine runs it
  bool forward;
  bool rne_post_constraint;  // every step ends with mj_rnePostConstraint
  mjModel* template_model = nullptr;
  FieldTable data_fields;
  FieldTable model_fields;
  std::vector<const FieldInfo*> set_const_fields;
  // per set_const field: a simulation's mj_setConst changed it (workers set it)
  std::unique_ptr<std::atomic<uint8_t>[]> set_const_changed;
  std::vector<mjData*> worker_data;
  std::vector<mjModel*> worker_models;
  int32_t nstate = 0;
  StateCopy state_copy;  // the rows' mj_getState / mj_setState
  std::unique_ptr<mjtNum[]> state_rows;
  std::unique_ptr<mjtNum[]> state_shadow;
  std::unique_ptr<mjWarningStat[]> warning_rows;
  std::unique_ptr<ModelScalars[]> model_scalar_rows;
  FieldStore fields;  // every bound and expanded field
  const QueryFunction* current_query = nullptr;
  const RolloutPlan* current_rollout = nullptr;
  const ResetPlan* current_resets = nullptr;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<Failures> failures;
  CallInterrupt interrupt;  // of the call in flight
  std::atomic<uint64_t> fork_count{0};  // the process's fork count when pool was made
  std::timed_mutex call_mutex;
  // step_async's thread, made at its first use (under runner_mutex, which is
  // only ever held for that: a step_async waiting for a long call stays
  // interruptible)
  std::unique_ptr<AsyncRunner> async_runner;
  std::mutex runner_mutex;

 private:
  void release();
  void plan_state_copy();
};

}  // namespace simloom

#endif  // SIMLOOM_BATCH_BATCH_H_
