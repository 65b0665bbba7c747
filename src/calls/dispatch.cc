#include "calls/dispatch.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "calls/physics_call.h"
#include "calls/preflight.h"
#include "batch/fork.h"
#include "workers/host.h"

namespace simloom {

namespace {

// how often a main-thread caller waiting for CallMutex looks for Ctrl-C
constexpr auto kLockTick = std::chrono::milliseconds(2);

constexpr const char* kReentry =
    "this Batch is in a call on this thread: a signal handler cannot call the Batch whose call it "
    "interrupted";

// the Batches whose call this thread is in: a signal handler run inside one of
// them that calls it again would wait for its own thread forever
thread_local const DetachedCall::Held* held_calls = nullptr;

void refuse_reentry(const Batch& b) {
  for (const DetachedCall::Held* h = held_calls; h; h = h->outer) {
    if (h->batch == &b) throw std::runtime_error(kReentry);
  }
}

// takes CallMutex, detached. A main-thread caller left waiting by another
// thread's long call runs the user's signal handlers meanwhile: false (and not
// locked) if one raised
bool lock_call_mutex(Batch& b, void* host_token) {
  if (b.call_mutex().try_lock()) return true;
  // on the system clock: a clock jump only shortens or stretches one tick
  auto try_lock = [](void* mutex, std::chrono::system_clock::time_point until) {
    auto& m = *static_cast<CallMutex*>(mutex);
    if (until != kForever) return m.try_lock_until(until);
    m.lock();
    return true;
  };
  return wait_interruptibly(try_lock, &b.call_mutex(), host_token);
}

}  // namespace

void enter_call(Batch& b) {
  refuse_reentry(b);
  check_fork(b);
}

bool wait_interruptibly(bool (*ready)(void* ctx, std::chrono::system_clock::time_point until),
                        void* ctx, void* host_token) {
  SigintWatch watch;
  watch.begin(host_on_main_thread());
  if (!watch.watching()) {
    (void)ready(ctx, kForever);
    return true;
  }
  while (!ready(ctx, std::chrono::system_clock::now() + kLockTick)) {
    watch.arm_if_due();
    if (watch.take() && run_signal_handlers(host_token)) {
      watch.end();
      return false;
    }
  }
  watch.end();
  return true;
}

void raise_interrupted() {
  CallInterrupt::Outcome outcome;
  outcome.raised = true;
  host_interrupted(outcome);
  throw std::runtime_error("interrupted");  // a host that raised nothing itself
}

DetachedCall::DetachedCall(Batch& b) : b_(b), thread_state_(host_detach()) {
  bool locked = false;
  try {
    enter_call(b_);
    locked = lock_call_mutex(b_, thread_state_);
    if (locked) b_.failures().begin_call();
  } catch (...) {
    if (locked) b_.call_mutex().unlock();
    host_attach(thread_state_);
    throw;
  }
  if (!locked) {
    host_attach(thread_state_);
    raise_interrupted();
  }
  b_.interrupt().begin(host_on_main_thread(), thread_state_);
  held_ = Held{&b_, held_calls};
  held_calls = &held_;
}

DetachedCall::~DetachedCall() { leave(); }

void DetachedCall::leave() {
  if (done_) return;
  done_ = true;
  held_calls = held_.outer;
  interrupt_ = b_.interrupt().end();
  b_.call_mutex().unlock();
  host_attach(thread_state_);
  // a physics callback another thread installed meanwhile ran Python on this
  // thread, which works as a worker: what it raised is that simulation's
  // failure, recorded by the trap, and must not be left pending here
  if (!interrupt_.raised) host_discard_error();
}

void DetachedCall::finish() {
  // collected under CallMutex: the next call clears the logs
  std::exception_ptr failure;
  try {
    raise_failures(b_);
  } catch (...) {
    failure = std::current_exception();
  }
  leave();
  // Ctrl-C first: the user asked to stop, the failures are of a partial call
  host_interrupted(interrupt_);
  if (failure) std::rethrow_exception(failure);
}

std::unique_lock<CallMutex> lock_attached(Batch& b) {
  enter_call(b);
  std::unique_lock<CallMutex> lock(b.call_mutex(), std::try_to_lock);
  if (lock.owns_lock()) return lock;
  void* token = host_detach();
  bool locked = false;
  try {
    locked = lock_call_mutex(b, token);
  } catch (...) {
    host_attach(token);
    throw;
  }
  host_attach(token);
  if (!locked) raise_interrupted();
  return std::unique_lock<CallMutex>(b.call_mutex(), std::adopt_lock);
}

void run_selected(Batch& b, const CallLock& lock, CallKind kind, const Selection& selection,
                  int32_t arg, mjtNum* history) {
  preflight(b, selection, lock);
  run_preflighted(b, lock, kind, selection, arg, history);
}

void run_preflighted(Batch& b, const CallLock&, CallKind kind, const Selection& selection,
                     int32_t arg, mjtNum* history, bool spare) {
  const int32_t* list = selection.list();
  const uint64_t slab = history ? uint64_t(arg) * uint64_t(b.nstate()) : 0;
  auto sim_task = [&b, kind, arg, list, history, slab](int32_t w, int32_t k) {
    // after a Ctrl-C the rest of the positions are claimed and skipped
    if (b.interrupt().poll(w)) {
      b.interrupt().abandoned();
      return;
    }
    int32_t sim = list ? list[k] : k;
    mjtNum* block = history ? history + uint64_t(k) * slab : nullptr;
    trapped_call(b, w, sim, k, kind, arg, block);
  };
  PoolTask task = make_pool_task(sim_task);
  // a caller left waiting for long simulations keeps watching for Ctrl-C
  PoolWaitHook hook{[](void* i) { static_cast<CallInterrupt*>(i)->wait_tick(); }, &b.interrupt()};
  b.pool().run(selection.count(b.num_sims()), task, b.interrupt().watching() ? &hook : nullptr,
               spare);
}

void dispatch_physics(Batch& b, CallKind kind, Selection selection, int32_t arg,
                      mjtNum* history) {
  DetachedCall call(b);
  run_selected(b, call.lock(), kind, selection, arg, history);
  call.finish();
}

void dispatch_query(Batch& b, const ArrayView* ids, const QueryFunction& query) {
  dispatch_planned(b, &CallPlans::query, query, CallKind::Query,
                   parse_ids(b.num_sims(), ids), 0);
}

void preflight_only(Batch& b, const ArrayView* ids) {
  Selection selection = parse_ids(b.num_sims(), ids);
  auto lock = lock_attached(b);
  preflight(b, selection, CallLock(b, lock));
}

}  // namespace simloom
