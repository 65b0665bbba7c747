#include "workers/dispatch.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "calls/physics_call.h"
#include "calls/preflight.h"
#include "workers/fork.h"
#include "workers/host.h"

namespace simloom {

DetachedCall::DetachedCall(Batch& b) : b_(b), thread_state_(host_detach()) {
  // whatever fails here, the mutex is let go and the thread attached again
  std::unique_lock<std::mutex> lock(b_.call_mutex, std::defer_lock);
  try {
    check_fork(b_);
    lock.lock();
    b_.failures->begin_call();
    b_.interrupt.begin(host_on_main_thread());
  } catch (...) {
    if (lock.owns_lock()) lock.unlock();
    host_attach(thread_state_);
    throw;
  }
  lock.release();  // leave() unlocks
}

DetachedCall::~DetachedCall() { leave(); }

void DetachedCall::leave() {
  if (done_) return;
  done_ = true;
  interrupt_ = b_.interrupt.end();
  b_.call_mutex.unlock();
  host_attach(thread_state_);
}

void DetachedCall::finish() {
  // collected under CallMutex: the next call clears the logs
  std::exception_ptr failure;
  try {
    b_.failures->raise_if_failed();
  } catch (...) {
    failure = std::current_exception();
  }
  leave();
  // Ctrl-C first: the user asked to stop, the failures are of a partial call
  host_interrupted(interrupt_);
  if (failure) std::rethrow_exception(failure);
}

std::unique_lock<std::mutex> lock_attached(Batch& b) {
  check_fork(b);
  std::unique_lock<std::mutex> lock(b.call_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    void* token = host_detach();
    lock.lock();
    host_attach(token);
  }
  return lock;
}

void run_selected(Batch& b, const CallLock& lock, CallKind kind, const Selection& selection,
                  int32_t arg, mjtNum* history) {
  preflight(b, selection, lock);
  run_preflighted(b, lock, kind, selection, arg, history);
}

void run_preflighted(Batch& b, const CallLock&, CallKind kind, const Selection& selection,
                     int32_t arg, mjtNum* history) {
  const int32_t* list = selection.list();
  const uint64_t slab = history ? uint64_t(arg) * uint64_t(b.nstate) : 0;
  auto sim_task = [&b, kind, arg, list, history, slab](int32_t w, int32_t k) {
    // after a Ctrl-C the rest of the positions are claimed and skipped
    if (b.interrupt.poll(w)) {
      b.interrupt.abandoned();
      return;
    }
    int32_t sim = list ? list[k] : k;
    mjtNum* block = history ? history + uint64_t(k) * slab : nullptr;
    trapped_call(b, w, sim, k, kind, arg, block);
  };
  PoolTask task = make_pool_task(sim_task);
  // a caller left waiting for long simulations keeps watching for Ctrl-C
  PoolWaitHook hook{[](void* i) { static_cast<CallInterrupt*>(i)->wait_tick(); }, &b.interrupt};
  b.pool->run(selection.count(b.num_sims), task, b.interrupt.watching() ? &hook : nullptr);
}

void dispatch_physics(Batch& b, CallKind kind, Selection selection, int32_t arg,
                      mjtNum* history) {
  DetachedCall call(b);
  run_selected(b, call.lock(), kind, selection, arg, history);
  call.finish();
}

void dispatch_query(Batch& b, const ArrayView* ids, const QueryFunction& query) {
  dispatch_planned(b, &Batch::current_query, query, CallKind::Query,
                   parse_ids(b.num_sims, ids), 0);
}

}  // namespace simloom
