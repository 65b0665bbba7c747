// Batch: N simulations of one MuJoCo model, each kept between calls as a row of
// integration state (mjSTATE_INTEGRATION) plus its warning counters, run on a
// per-Batch worker pool.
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
#include "fields/field_host.h"
#include "fields/field_store.h"
#include "registry/field_info.h"
#include "workers/async_runner.h"
#include "workers/interrupt.h"
#include "workers/pool.h"

namespace simloom {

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

// what the workers of the call in flight read besides the rows: set for the
// span of one call by its dispatch, null otherwise
struct CallPlans {
  const QueryFunction* query = nullptr;
  const RolloutPlan* rollout = nullptr;
  const ResetPlan* resets = nullptr;
};

// Invariants the type holds: what it was made with never changes; every row
// array has num_sims rows; the worker models are none or one per worker; the
// field records change only with CallMutex held (a CallLock proves it); the
// pool, the async runner and the mutexes are replaced only by the fork repair.
class Batch final : private FieldHost {
 public:
  Batch(uintptr_t model_address, int32_t num_sims, int32_t num_threads, bool forward,
        bool rne_post_constraint);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // what it was made with
  int32_t num_sims() const override { return num_sims_; }
  int32_t requested_threads() const { return requested_threads_; }  // 0: the CPUs that run it
  bool forward() const { return forward_; }
  bool rne_post_constraint() const { return rne_post_constraint_; }  // steps end with it
  const mjModel* template_model() const override { return template_model_; }
  const FieldTable& data_fields() const { return data_fields_; }
  const FieldTable& model_fields() const override { return model_fields_; }
  const FieldInfo& lookup(TableKind which, const std::string& name) const {
    return lookup_field(data_fields_, model_fields_, which, name);
  }
  // the model fields mj_setConst may write
  const std::vector<const FieldInfo*>& set_const_fields() const { return set_const_fields_; }
  int32_t nstate() const { return nstate_; }
  const StateCopy& state_copy() const { return state_copy_; }  // the rows' get/set state
  StateCopy& state_copy(const CallLock&) { return state_copy_; }
  int32_t num_threads() const { return pool_->count(); }
  int32_t nworkers() const { return static_cast<int32_t>(worker_data_.size()); }

  // the rows kept per simulation between calls
  mjtNum* state_rows() const { return state_rows_.get(); }
  mjtNum* state_row(int32_t sim) const { return state_rows_.get() + uint64_t(sim) * nstate_; }
  mjtNum* shadow_row(int32_t sim) const { return state_shadow_.get() + uint64_t(sim) * nstate_; }
  mjWarningStat* warning_row(int32_t sim) const {
    return warning_rows_.get() + uint64_t(sim) * mjNWARNING;
  }
  ModelScalars& model_scalars(int32_t sim) const { return model_scalar_rows_[sim]; }

  // a worker's memory: its data, and its model (the template unless fields are expanded)
  mjData* worker_data(int32_t w) const { return worker_data_[w]; }
  mjModel* worker_model(int32_t w) const {
    return worker_models_.empty() ? template_model_ : worker_models_[w];
  }
  bool has_worker_models() const { return !worker_models_.empty(); }
  // per set_const field: a simulation's mj_setConst changed it (workers set it)
  std::atomic<uint8_t>& set_const_changed(size_t i) const { return set_const_changed_[i]; }

  // the bound and expanded fields; changed only under CallMutex
  const FieldStore& fields() const { return fields_; }
  const Binding& bind(const FieldInfo& f, bool float32, const CallLock&) {
    return fields_.bind(*this, f, float32);
  }
  const Expansion& expand(const FieldInfo& f, bool float32, bool asset, const CallLock&) {
    return fields_.expand(*this, f, float32, asset);
  }
  void restore_binding(const FieldInfo& f, bool float32, const uint8_t* saved, uint64_t bytes,
                       const uint8_t* last, const CallLock&) {
    fields_.restore_binding(*this, f, float32, saved, bytes, last);
  }
  void restore_expansion(const FieldInfo& f, bool float32, const uint8_t* saved, uint64_t bytes,
                         const CallLock&) {
    fields_.restore_expansion(*this, f, float32, saved, bytes);
  }
  // see FieldStore::check
  void check_expansions(const int32_t* list, int32_t count, const CallLock&) {
    fields_.check(*this, list, count);
  }

  // the call machinery: the pool, the failures and the interrupt of the call in flight
  WorkerPool& pool() const { return *pool_; }
  Failures& failures() const { return *failures_; }
  CallInterrupt& interrupt() { return interrupt_; }
  const CallPlans& plans() const { return plans_; }
  CallPlans& plans(const CallLock&) { return plans_; }
  CallMutex& call_mutex() { return call_mutex_; }
  const CallMutex& call_mutex() const { return call_mutex_; }
  // step_async's thread, made at its first use
  AsyncRunner& async_runner();

 private:
  // FieldHost: what the field records read
  mjData* idle_data() const override { return worker_data_[0]; }
  void load_stored(int32_t sim, mjData* d) const noexcept override;
  void ensure_worker_models() override;

  void release();
  void plan_state_copy();

  // fork.cc repairs and leaks the pool, the runner and the mutexes
  friend void repair_after_fork(Batch& b);
  friend void check_fork(Batch& b);
  friend bool pool_is_foreign(const Batch& b);

  int32_t num_sims_;
  int32_t requested_threads_;
  bool forward_;
  bool rne_post_constraint_;
  mjModel* template_model_ = nullptr;
  FieldTable data_fields_;
  FieldTable model_fields_;
  std::vector<const FieldInfo*> set_const_fields_;
  std::unique_ptr<std::atomic<uint8_t>[]> set_const_changed_;
  std::vector<mjData*> worker_data_;
  std::vector<mjModel*> worker_models_;
  int32_t nstate_ = 0;
  StateCopy state_copy_;
  std::unique_ptr<mjtNum[]> state_rows_;
  std::unique_ptr<mjtNum[]> state_shadow_;
  std::unique_ptr<mjWarningStat[]> warning_rows_;
  std::unique_ptr<ModelScalars[]> model_scalar_rows_;
  FieldStore fields_;
  CallPlans plans_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<Failures> failures_;
  CallInterrupt interrupt_;  // of the call in flight
  std::atomic<uint64_t> fork_count_{0};  // the process's fork count when pool_ was made
  CallMutex call_mutex_;
  // made under runner_mutex_, which is only ever held for that: a step_async
  // waiting for a long call stays interruptible; CallMutex passes from a
  // step_async's caller to it
  std::unique_ptr<AsyncRunner> async_runner_;
  std::mutex runner_mutex_;
};

}  // namespace simloom

#endif  // SIMLOOM_BATCH_BATCH_H_
