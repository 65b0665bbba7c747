// The physical limit for the benchmark: plain loops over libmujoco on a
// persistent thread pool of their own, loaded into the benchmark process with
// ctypes so that they share its libmujoco (and its mjcb_time) with every peer.
#include <mujoco/mujoco.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

constexpr unsigned kStateMask = mjSTATE_INTEGRATION;
constexpr int64_t kSpinNs = 50000;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// poll politely: a bare busy spin starves the workers when the pool is as
// large as the machine
template <typename Done>
bool spin_until(Done done) {
  const int64_t deadline = now_ns() + kSpinNs;
  uint32_t polls = 0;
  while (!done()) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
    if ((++polls & 31) == 0) sched_yield();
    if ((polls & 7) == 0 && now_ns() >= deadline) return done();
  }
  return true;
}

// caller is worker 0; workers spin for a while after each run, then block
class Pool {
 public:
  using Job = void (*)(void* ctx, int worker);

  explicit Pool(int n) : n_(n) {
    for (int w = 1; w < n_; ++w) threads_.emplace_back(&Pool::loop, this, w);
  }

  ~Pool() {
    stop_ = true;
    generation_.fetch_add(1);
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(Job job, void* ctx) {
    job_ = job;
    ctx_ = ctx;
    if (n_ == 1) {
      job(ctx, 0);
      return;
    }
    remaining_.store(n_ - 1);
    generation_.fetch_add(1);
    if (sleepers_.load() > 0) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      wake_.notify_all();
    }
    job(ctx, 0);
    if (!spin_until([&] { return remaining_.load() == 0; })) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&] { return remaining_.load() == 0; });
    }
  }

  int size() const { return n_; }

 private:
  void loop(int w) {
    uint64_t seen = 0;
    for (;;) {
      if (!spin_until([&] { return generation_.load() != seen; })) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, [&] { return generation_.load() != seen; });
        sleepers_.fetch_sub(1);
      }
      if (stop_) return;
      seen = generation_.load();
      job_(ctx_, w);
      if (remaining_.fetch_sub(1) == 1) {
        { std::lock_guard<std::mutex> lock(mutex_); }
        done_.notify_one();
      }
    }
  }

  int n_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  Job job_ = nullptr;
  void* ctx_ = nullptr;
  alignas(64) std::atomic<int> remaining_{0};
  alignas(64) std::atomic<int> sleepers_{0};
  alignas(64) std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
};

struct Raw {
  const mjModel* m;
  int nstate;
  std::vector<mjData*> data;  // one per worker
  std::vector<mjData*> full;  // one per simulation, for the full-data form
  Pool pool;

  Raw(const mjModel* model, int nthread)
      : m(model), nstate(mj_stateSize(model, kStateMask)), pool(nthread) {
    for (int w = 0; w < nthread; ++w) data.push_back(mj_makeData(m));
  }
  ~Raw() {
    for (mjData* d : data) mj_deleteData(d);
    for (mjData* d : full) mj_deleteData(d);
  }
};

enum Mode { kFixed = 0, kDynamic = 1, kFull = 2 };

// one run over n simulations; positions handed out in slices or chunks
struct Work {
  Raw* raw;
  int mode;
  double* rows;
  int n;
  int nstep;
  int chunk;
  alignas(64) std::atomic<int> next{0};

  void sim(int w, int i) const {
    const mjModel* m = raw->m;
    if (mode == kFull) {
      mjData* d = raw->full[i];
      for (int k = 0; k < nstep; ++k) mj_step(m, d);
      return;
    }
    mjData* d = raw->data[w];
    double* row = rows + int64_t(i) * raw->nstate;
    mj_setState(m, d, row, kStateMask);
    for (int k = 0; k < nstep; ++k) mj_step(m, d);
    mj_getState(m, d, row, kStateMask);
  }

  static void job(void* ctx, int w) {
    Work* work = static_cast<Work*>(ctx);
    const int t = work->raw->pool.size();
    if (work->mode == kFixed) {
      const int begin = int(int64_t(work->n) * w / t), end = int(int64_t(work->n) * (w + 1) / t);
      for (int i = begin; i < end; ++i) work->sim(w, i);
      return;
    }
    for (;;) {
      const int begin = work->next.fetch_add(work->chunk);
      if (begin >= work->n) return;
      const int end = std::min(work->n, begin + work->chunk);
      for (int i = begin; i < end; ++i) work->sim(w, i);
    }
  }
};

void run_work(Raw* raw, int mode, double* rows, int n, int nstep) {
  Work work;
  work.raw = raw;
  work.mode = mode;
  work.rows = rows;
  work.n = n;
  work.nstep = nstep;
  work.chunk = std::max(1, n / (10 * raw->pool.size()));
  raw->pool.run(&Work::job, &work);
}

void empty_job(void*, int) {}

struct RayWork {
  Raw* raw;
  const double* rows;
  const double* pnt;
  const double* vec;
  int n;
  int nray;
  double* dist;
  int* geomid;
  int chunk;
  alignas(64) std::atomic<int> next{0};

  static void job(void* ctx, int w) {
    RayWork* r = static_cast<RayWork*>(ctx);
    const mjModel* m = r->raw->m;
    mjData* d = r->raw->data[w];
    for (;;) {
      const int begin = r->next.fetch_add(r->chunk);
      if (begin >= r->n) return;
      const int end = std::min(r->n, begin + r->chunk);
      for (int i = begin; i < end; ++i) {
        mj_setState(m, d, r->rows + int64_t(i) * r->raw->nstate, kStateMask);
        mj_kinematics(m, d);
        if (m->nflex) mj_flex(m, d);
        const int64_t o = int64_t(i) * r->nray;
        mj_multiRay(m, d, r->pnt + 3 * i, r->vec + 3 * o, nullptr, 1, -1, r->geomid + o,
                    r->dist + o, nullptr, r->nray, mjMAXVAL);
      }
    }
  }
};

// row i's state, then `steps` control steps of `nstep` mj_step calls with
// ctrl[i, k] (nu values) written before step k, and the state back into the row
void ctrl_row(const Raw* raw, mjData* d, double* rows, int i, const double* ctrl, int steps,
              int nstep) {
  const mjModel* m = raw->m;
  double* row = rows + int64_t(i) * raw->nstate;
  mj_setState(m, d, row, kStateMask);
  for (int k = 0; k < steps; ++k) {
    mju_copy(d->ctrl, ctrl + (int64_t(i) * steps + k) * m->nu, m->nu);
    for (int s = 0; s < nstep; ++s) mj_step(m, d);
  }
  mj_getState(m, d, row, kStateMask);
}

}  // namespace

extern "C" {

void* raw_create(const void* model, int nthread) {
  return new Raw(static_cast<const mjModel*>(model), nthread < 1 ? 1 : nthread);
}

void raw_destroy(void* h) { delete static_cast<Raw*>(h); }

int raw_nstate(void* h) { return static_cast<Raw*>(h)->nstate; }

// mode 0: fixed contiguous slices, 1: dynamic chunks of about n/(10T)
void raw_step_rows(void* h, int mode, double* rows, int n, int nstep) {
  run_work(static_cast<Raw*>(h), mode, rows, n, nstep);
}

// the full-data form: n mjData loaded from rows once, stepped in place
void raw_full_load(void* h, const double* rows, int n) {
  Raw* raw = static_cast<Raw*>(h);
  while (int(raw->full.size()) < n) raw->full.push_back(mj_makeData(raw->m));
  for (int i = 0; i < n; ++i) {
    mj_setState(raw->m, raw->full[i], rows + int64_t(i) * raw->nstate, kStateMask);
  }
}

void raw_full_step(void* h, int n, int nstep) {
  run_work(static_cast<Raw*>(h), kFull, nullptr, n, nstep);
}

void raw_full_save(void* h, double* rows, int n) {
  Raw* raw = static_cast<Raw*>(h);
  for (int i = 0; i < n; ++i) {
    mj_getState(raw->m, raw->full[i], rows + int64_t(i) * raw->nstate, kStateMask);
  }
}

// mean seconds per run of `iters` back-to-back runs, timed inside C++
double raw_time_rows(void* h, int mode, double* rows, int n, int nstep, int iters) {
  const int64_t t0 = now_ns();
  for (int i = 0; i < iters; ++i) run_work(static_cast<Raw*>(h), mode, rows, n, nstep);
  return double(now_ns() - t0) * 1e-9 / iters;
}

// one thread, timed inside C++: every row through ctrl_row; seconds for all of it
double raw_time_ctrl_rows(void* h, double* rows, int n, const double* ctrl, int steps,
                          int nstep) {
  Raw* raw = static_cast<Raw*>(h);
  const int64_t t0 = now_ns();
  for (int i = 0; i < n; ++i) ctrl_row(raw, raw->data[0], rows, i, ctrl, steps, nstep);
  return double(now_ns() - t0) * 1e-9;
}

// the same on every thread of the pool at once, a row at a time to whichever
// thread is free: what the machine gives with all of those CPUs busy (their
// clocks and shared caches under that load), as no pool can do better
double raw_time_ctrl_rows_pool(void* h, double* rows, int n, const double* ctrl, int steps,
                               int nstep) {
  struct CtrlWork {
    Raw* raw;
    double* rows;
    const double* ctrl;
    int n, steps, nstep;
    alignas(64) std::atomic<int> next{0};
    static void job(void* ctx, int w) {
      CtrlWork* c = static_cast<CtrlWork*>(ctx);
      for (int i = c->next.fetch_add(1); i < c->n; i = c->next.fetch_add(1)) {
        ctrl_row(c->raw, c->raw->data[w], c->rows, i, c->ctrl, c->steps, c->nstep);
      }
    }
  };
  Raw* raw = static_cast<Raw*>(h);
  CtrlWork work{raw, rows, ctrl, n, steps, nstep};
  const int64_t t0 = now_ns();
  raw->pool.run(&CtrlWork::job, &work);
  return double(now_ns() - t0) * 1e-9;
}

// the pool's own dispatch and join, with nothing to do
double raw_time_empty(void* h, int iters) {
  Raw* raw = static_cast<Raw*>(h);
  const int64_t t0 = now_ns();
  for (int i = 0; i < iters; ++i) raw->pool.run(&empty_job, nullptr);
  return double(now_ns() - t0) * 1e-9 / iters;
}

// per simulation: load the state, kinematics, one mj_multiRay from pnt[i]
void raw_rays(void* h, const double* rows, int n, const double* pnt, const double* vec, int nray,
              double* dist, int* geomid) {
  Raw* raw = static_cast<Raw*>(h);
  RayWork work;
  work.raw = raw;
  work.rows = rows;
  work.pnt = pnt;
  work.vec = vec;
  work.n = n;
  work.nray = nray;
  work.dist = dist;
  work.geomid = geomid;
  work.chunk = std::max(1, n / (10 * raw->pool.size()));
  raw->pool.run(&RayWork::job, &work);
}

// byte sizes of the per-simulation records besides the state rows
int64_t raw_sizeof(int which) {
  switch (which) {
    case 0: return int64_t(sizeof(mjWarningStat)) * mjNWARNING;
    case 1: return int64_t(sizeof(mjStatistic));
    default: return -1;
  }
}

}  // extern "C"
