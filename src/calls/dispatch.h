// Call dispatch: serializes calls on one Batch, releases the interpreter while
// the workers run, and raises every failure of the call once all have run.
#ifndef SIMLOOM_CALLS_DISPATCH_H_
#define SIMLOOM_CALLS_DISPATCH_H_

#include <chrono>
#include <cstdint>
#include <mutex>

#include "batch/batch.h"
#include "calls/selection.h"

namespace simloom {

// entered attached to the interpreter
void dispatch_physics(Batch& b, CallKind kind, Selection selection, int32_t arg,
                      mjtNum* history);
void dispatch_query(Batch& b, const ArrayView* ids, const QueryFunction& query);

// the checks a physics call on ids makes before any simulation runs, without running
// it: a caller that splits one call over several Batches refuses it before any of them
// runs; entered attached
void preflight_only(Batch& b, const ArrayView* ids);

// the common core, entered detached and with CallMutex held
void run_selected(Batch& b, const CallLock& lock, CallKind kind, const Selection& selection,
                  int32_t arg, mjtNum* history);

// run_selected after its preflight; `spare` as for WorkerPool::run
void run_preflighted(Batch& b, const CallLock& lock, CallKind kind, const Selection& selection,
                     int32_t arg, mjtNum* history, bool spare = false);

// the checks every call makes on entry, before it waits for the Batch: refuses
// (RuntimeError) a call from a signal handler run inside a call on the same
// Batch on this thread, which would wait for its own thread forever, and
// repairs a Batch inherited through fork(). Entered attached or detached
void enter_call(Batch& b);

// waits, detached, until ready (host_token is what the host's detach
// returned). ready blocks until `until` at most, or for good when it is
// kForever, and says whether the wait is over. On the main thread a wait that lasts runs the user's signal handlers:
// false if one raised (the host keeps its exception for raise_interrupted)
constexpr auto kForever = std::chrono::system_clock::time_point::max();
bool wait_interruptibly(bool (*ready)(void* ctx, std::chrono::system_clock::time_point until),
                        void* ctx, void* host_token);

// attached, after a wait that a handler's exception ended: raises it
[[noreturn]] void raise_interrupted();

// takes CallMutex for a caller that stays attached (bind, expand): waits for it
// detached, so a pause of all threads never waits on this one, and on the main
// thread runs the user's signal handlers while it waits (see DetachedCall)
std::unique_lock<CallMutex> lock_attached(Batch& b);

// holds CallMutex with the interpreter released, for the span of one call;
// re-attaches only after the mutex is unlocked. On the main thread a wait for
// another thread's call runs the user's signal handlers: one that raises ends
// the wait with its exception. A Batch called again from a handler run inside
// its own call on this thread raises RuntimeError instead of waiting forever
class DetachedCall {
 public:
  // one entry of this thread's stack of calls in progress
  struct Held {
    const Batch* batch = nullptr;
    const Held* outer = nullptr;
  };

  explicit DetachedCall(Batch& b);
  ~DetachedCall();
  DetachedCall(const DetachedCall&) = delete;
  DetachedCall& operator=(const DetachedCall&) = delete;

  // unlocks, re-attaches and raises KeyboardInterrupt if the call was
  // interrupted, else SimulationFailure if any simulation failed
  void finish();

  // held from construction to finish
  const CallLock& lock() const { return lock_; }

 private:
  void leave();
  Batch& b_;
  CallLock lock_;
  CallInterrupt::Outcome interrupt_;
  void* thread_state_;
  bool done_ = false;
  Held held_;
};

// dispatch_physics with the Batch's plan `slot` (CallPlans::query, ::rollout,
// ...) pointing at what the workers read, for the span of the run
template <typename T>
void dispatch_planned(Batch& b, const T* CallPlans::*slot, const T& plan, CallKind kind,
                      const Selection& selection, int32_t arg) {
  DetachedCall call(b);
  CallPlans& plans = b.plans(call.lock());
  plans.*slot = &plan;
  try {
    run_selected(b, call.lock(), kind, selection, arg, nullptr);
  } catch (...) {
    plans.*slot = nullptr;
    throw;
  }
  plans.*slot = nullptr;
  call.finish();
}

}  // namespace simloom

#endif  // SIMLOOM_CALLS_DISPATCH_H_
