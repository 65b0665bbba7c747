#include "batch/batch.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include <sched.h>

#include "trap/trap.h"
#include "fields/validate.h"
#include "batch/fork.h"

namespace simloom {

void ModelScalars::load_from(const mjModel* m) {
  ngravcomp = m->ngravcomp;
  flg_gravcomp = m->flg_gravcomp;
  flg_surfacevel = m->flg_surfacevel;
  flg_adhesion = m->flg_adhesion;
  stat = m->stat;
}

void ModelScalars::store_into(mjModel* m) const {
  m->ngravcomp = ngravcomp;
  m->flg_gravcomp = flg_gravcomp;
  m->flg_surfacevel = flg_surfacevel;
  m->flg_adhesion = flg_adhesion;
  m->stat = stat;
}

namespace {

// the processors this process may run on, which inside a container limited to
// a few CPUs is fewer than the machine has
int32_t usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

int32_t worker_count(int32_t requested, int32_t num_sims) {
  int32_t n = requested > 0 ? requested : usable_processors();
  if (n > num_sims) n = num_sims;
  return n < 1 ? 1 : n;
}

// N rows of `width` elements of T, zeroed, sized in 64 bits
template <typename T>
std::unique_ptr<T[]> make_rows(int32_t num_sims, uint64_t width) {
  const uint64_t n = static_cast<uint64_t>(num_sims);
  if (width != 0 && n > (SIZE_MAX / sizeof(T)) / width) throw std::bad_alloc();
  return std::unique_ptr<T[]>(new T[n * width]());
}

}  // namespace

Batch::Batch(uintptr_t model_address, int32_t num_sims, int32_t num_threads, bool forward,
             bool rne_post_constraint)
    : num_sims_(num_sims),
      requested_threads_(num_threads),
      forward_(forward),
      rne_post_constraint_(rne_post_constraint) {
  if (model_address == 0) throw std::invalid_argument("model address is null");
  const mjModel* source = reinterpret_cast<const mjModel*>(model_address);
  try {
    auto copy = [&] { template_model_ = mj_copyModel(nullptr, source); };
    guarded(copy);
    if (!template_model_) throw std::bad_alloc();
    if (template_model_->opt.enableflags & mjENBL_SLEEP) {
      throw std::invalid_argument("sleep is not supported");
    }
    data_fields_ = build_data_field_table(template_model_);
    model_fields_ = build_model_field_table(template_model_);
    for (const auto& entry : model_fields_) {
      if (!entry.second.is_asset) set_const_fields_.push_back(&entry.second);
    }
    set_const_changed_.reset(new std::atomic<uint8_t>[set_const_fields_.size()]());
    model_scalar_rows_ = make_rows<ModelScalars>(num_sims_, 1);
    for (int32_t i = 0; i < num_sims_; ++i) model_scalar_rows_[i].load_from(template_model_);

    fork_count_.store(watch_forks());
    pool_ = std::make_unique<WorkerPool>(worker_count(num_threads, num_sims_));
    failures_ = std::make_unique<Failures>(num_sims_, pool_->count());
    worker_data_.reserve(pool_->count());
    for (int32_t w = 0; w < pool_->count(); ++w) {
      mjData* d = nullptr;
      auto make = [&] { d = mj_makeData(template_model_); };
      guarded(make);
      if (!d) throw std::bad_alloc();
      worker_data_.push_back(d);
    }

    auto size = [&] {
      nstate_ = static_cast<int32_t>(mj_stateSize(template_model_, mjSTATE_INTEGRATION));
    };
    guarded(size);
    state_rows_ = make_rows<mjtNum>(num_sims_, nstate_);
    state_shadow_ = make_rows<mjtNum>(num_sims_, nstate_);
    warning_rows_ = make_rows<mjWarningStat>(num_sims_, mjNWARNING);

    // a fresh mjData holds the reset state, so every row starts as a copy of the first
    auto fill = [&] {
      mj_getState(template_model_, worker_data_[0], state_row(0), mjSTATE_INTEGRATION);
    };
    guarded(fill);
    for (int32_t i = 1; i < num_sims_; ++i) {
      std::memcpy(state_row(i), state_row(0), sizeof(mjtNum) * uint64_t(nstate_));
    }
    std::memcpy(state_shadow_.get(), state_rows_.get(),
                sizeof(mjtNum) * uint64_t(num_sims_) * uint64_t(nstate_));
    plan_state_copy();
  } catch (...) {
    release();
    throw;
  }
}

// checked on two mjData of its own, so that the workers' stay fresh
void Batch::plan_state_copy() {
  state_copy_.plan(template_model_, mjSTATE_INTEGRATION);
  auto scratch = make_rows<mjtNum>(3, nstate_);
  mjData* a = nullptr;
  mjData* c = nullptr;
  auto make = [&] {
    a = mj_makeData(template_model_);
    c = mj_makeData(template_model_);
    if (a && c) state_copy_.verify(template_model_, a, c, scratch.get());
  };
  bool made = run_trapped([](void* f) { (*static_cast<decltype(make)*>(f))(); }, &make);
  if (a) mj_deleteData(a);
  if (c) mj_deleteData(c);
  (void)made;  // a failed check leaves the plan unused: MuJoCo's functions then run
}

Batch::~Batch() { release(); }

void Batch::load_stored(int32_t sim, mjData* d) const noexcept {
  mj_setState(template_model_, d, state_row(sim), mjSTATE_INTEGRATION);
  std::memcpy(d->warning, warning_row(sim), sizeof(mjWarningStat) * mjNWARNING);
}

// one model copy per worker, all or none
void Batch::ensure_worker_models() {
  if (!worker_models_.empty()) return;
  std::vector<mjModel*> models;
  try {
    models.reserve(nworkers());
    for (int32_t w = 0; w < nworkers(); ++w) {
      mjModel* m = nullptr;
      auto copy = [&] { m = mj_copyModel(nullptr, template_model_); };
      guarded(copy);
      if (!m) throw std::bad_alloc();
      models.push_back(m);
    }
  } catch (...) {
    for (mjModel* m : models) mj_deleteModel(m);
    throw;
  }
  worker_models_ = std::move(models);
}

AsyncRunner& Batch::async_runner() {
  std::lock_guard<std::mutex> lock(runner_mutex_);
  if (!async_runner_) async_runner_ = std::make_unique<AsyncRunner>();
  return *async_runner_;
}

void Batch::release() {
  // joins the threads: no worker touches the Batch afterwards. In a child of
  // the process that made the pool its threads do not exist: leak it
  if (pool_ && pool_is_foreign(*this)) {
    (void)pool_.release();
    (void)async_runner_.release();
  }
  // first: its job in hand runs on the pool
  async_runner_.reset();
  pool_.reset();
  for (mjData* d : worker_data_) mj_deleteData(d);
  worker_data_.clear();
  for (mjModel* m : worker_models_) mj_deleteModel(m);
  worker_models_.clear();
  if (template_model_) mj_deleteModel(template_model_);
  template_model_ = nullptr;
}

}  // namespace simloom
