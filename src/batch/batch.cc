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

Batch::Batch(uintptr_t model_address, int32_t num_sims_, int32_t num_threads_, bool forward_,
             bool rne_post_constraint_)
    : num_sims(num_sims_),
      requested_threads(num_threads_),
      forward(forward_),
      rne_post_constraint(rne_post_constraint_) {
  if (model_address == 0) throw std::invalid_argument("model address is null");
  const mjModel* source = reinterpret_cast<const mjModel*>(model_address);
  try {
    auto copy = [&] { template_model = mj_copyModel(nullptr, source); };
    guarded(copy);
    if (!template_model) throw std::bad_alloc();
    if (template_model->opt.enableflags & kSleepBit) {
      throw std::invalid_argument("sleep is not supported");
    }
    data_fields = build_data_field_table(template_model);
    model_fields = build_model_field_table(template_model);
    for (const auto& entry : model_fields) {
      if (!entry.second.is_asset) set_const_fields.push_back(&entry.second);
    }
    set_const_changed.reset(new std::atomic<uint8_t>[set_const_fields.size()]());
    model_scalar_rows = make_rows<ModelScalars>(num_sims, 1);
    for (int32_t i = 0; i < num_sims; ++i) model_scalar_rows[i].load_from(template_model);

    fork_count.store(watch_forks());
    pool = std::make_unique<WorkerPool>(worker_count(num_threads_, num_sims));
    failures = std::make_unique<Failures>(num_sims, pool->count());
    worker_data.reserve(pool->count());
    for (int32_t w = 0; w < pool->count(); ++w) {
      mjData* d = nullptr;
      auto make = [&] { d = mj_makeData(template_model); };
      guarded(make);
      if (!d) throw std::bad_alloc();
      worker_data.push_back(d);
    }

    auto size = [&] { nstate = static_cast<int32_t>(mj_stateSize(template_model, kStateMask)); };
    guarded(size);
    state_rows = make_rows<mjtNum>(num_sims, nstate);
    state_shadow = make_rows<mjtNum>(num_sims, nstate);
    warning_rows = make_rows<mjWarningStat>(num_sims, mjNWARNING);

    // a fresh mjData holds the reset state, so every row starts as a copy of the first
    auto fill = [&] { mj_getState(template_model, worker_data[0], state_row(0), kStateMask); };
    guarded(fill);
    for (int32_t i = 1; i < num_sims; ++i) {
      std::memcpy(state_row(i), state_row(0), sizeof(mjtNum) * uint64_t(nstate));
    }
    std::memcpy(state_shadow.get(), state_rows.get(),
                sizeof(mjtNum) * uint64_t(num_sims) * uint64_t(nstate));
    plan_state_copy();
  } catch (...) {
    release();
    throw;
  }
}

// checked on two mjData of its own, so that the workers' stay fresh
void Batch::plan_state_copy() {
  state_copy.plan(template_model, kStateMask);
  auto scratch = make_rows<mjtNum>(3, nstate);
  mjData* a = nullptr;
  mjData* c = nullptr;
  auto make = [&] {
    a = mj_makeData(template_model);
    c = mj_makeData(template_model);
    if (a && c) state_copy.verify(template_model, a, c, scratch.get());
  };
  bool made = run_trapped([](void* f) { (*static_cast<decltype(make)*>(f))(); }, &make);
  if (a) mj_deleteData(a);
  if (c) mj_deleteData(c);
  (void)made;  // a failed check leaves the plan unused: MuJoCo's functions then run
}

Batch::~Batch() { release(); }

void Batch::release() {
  // joins the threads: no worker touches the Batch afterwards. In a child of
  // the process that made the pool its threads do not exist: leak it
  if (pool && pool_is_foreign(*this)) {
    (void)pool.release();
    (void)async_runner.release();
  }
  // first: its job in hand runs on the pool
  async_runner.reset();
  pool.reset();
  for (mjData* d : worker_data) mj_deleteData(d);
  worker_data.clear();
  for (mjModel* m : worker_models) mj_deleteModel(m);
  worker_models.clear();
  if (template_model) mj_deleteModel(template_model);
  template_model = nullptr;
}

}  // namespace simloom
