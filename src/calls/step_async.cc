#include "calls/step_async.h"

#include <sched.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "calls/plans.h"
#include "calls/preflight.h"
#include "calls/selection.h"
#include "calls/dispatch.h"
#include "batch/fork.h"
#include "workers/clock.h"
#include "workers/host.h"

namespace simloom {

StepError StepError::current() {
  StepError e;
  try {
    throw;
  } catch (const SimulationFailure& f) {
    e.kind = Kind::Failure;
    e.what = f.what();
    e.failed = f.failed;
    e.messages = f.messages;
  } catch (const std::invalid_argument& x) {
    e.kind = Kind::Invalid;
    e.what = x.what();
  } catch (const std::exception& x) {
    e.kind = Kind::Other;
    e.what = x.what();
  } catch (...) {
    e.kind = Kind::Other;
    e.what = "unknown error in an asynchronous step";
  }
  return e;
}

void StepError::raise() const {
  switch (kind) {
    case Kind::Failure: throw SimulationFailure(what, failed, messages);
    case Kind::Invalid: throw std::invalid_argument(what);
    default: throw std::runtime_error(what);
  }
}

bool AsyncStep::done() { return finished_flag_.load(std::memory_order_acquire) || from_parent(); }

namespace {

// a caller waits awake this long before it sleeps: a step's start is a hand-over
// between two threads, and a short step ends soon after
constexpr int64_t kCallerSpinNs = 200'000;

using Until = std::chrono::system_clock::time_point;

// for wait_interruptibly: waits on cv under m until pred() holds, or until `until`
template <typename Pred>
bool wait_for_flag(std::mutex& m, std::condition_variable& cv, Until until, const Pred& pred) {
  std::unique_lock<std::mutex> lock(m);
  if (until == kForever) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_until(lock, until, pred);
}

}  // namespace

// what the Batch's thread runs: a step, or a step with resets
struct AsyncJob {
  Selection selection;
  std::unique_ptr<ResetPlan> resets;
  int32_t nstep;
  bool step1;
  // its checks passed on the caller, which handed CallMutex over
  bool checked = false;
  // its runs leave the caller a place in the pool (AsyncStep::help)
  bool spare = false;

  const Selection& selected() const { return resets ? resets->selection : selection; }
};

void AsyncStep::raise_from_parent() const {
  const Selection& selection = job_->selected();
  const int32_t count = selection.count(num_sims_);
  const int32_t* list = selection.list();
  std::vector<int64_t> failed(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) failed[size_t(i)] = list ? list[i] : i;
  const std::string text =
      "this asynchronous step was in flight when the process forked: it runs in the parent "
      "process, never in this one, and the rows of its simulations here are as the fork found "
      "them; reset them";
  throw SimulationFailure(text, std::move(failed), std::vector<std::string>(size_t(count), text));
}

void AsyncStep::wait() {
  if (!finished_flag_.load(std::memory_order_acquire)) {
    // the parent's thread that would finish it does not exist here, and it may
    // have held the handle's mutex at the fork
    if (from_parent()) raise_from_parent();
    void* token = host_detach();
    if (!spare_) {
      spin_until([this] { return finished_flag_.load(std::memory_order_acquire); },
                 kCallerSpinNs);
    }
    auto finished = [](void* self, Until until) {
      AsyncStep& s = *static_cast<AsyncStep*>(self);
      if (s.spare_) s.help(until);
      return wait_for_flag(s.mutex_, s.changed_, until, [&s] { return s.finished_; });
    };
    const bool waited = wait_interruptibly(finished, this, token);
    host_attach(token);
    if (!waited) raise_interrupted();
  }
  if (error_.kind != StepError::Kind::None) error_.raise();
}

void AsyncStep::help(Until until) {
  auto stop = [this, until] {
    return finished_flag_.load(std::memory_order_acquire) ||
           (until != kForever && std::chrono::system_clock::now() >= until);
  };
  uint32_t polls = 0;
  while (!stop()) {
    if (!spare_->assist(stop)) spin_pause(polls);
  }
}

void AsyncStep::mark_finished(StepError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  error_ = std::move(error);
  finished_flag_.store(true, std::memory_order_release);
  changed_.notify_all();
}

namespace {

// CallMutex at a job's end: to the job queued behind it, if any, else free.
// The handle is marked first, so that a call that waited for the mutex finds
// the step done; the Batch outlives the unlock (its destructor joins the
// runner first)
void hand_on(std::unique_lock<CallMutex>& call, AsyncRunner& runner) {
  if (runner.pass_baton()) {
    call.release();
  } else {
    call.unlock();
  }
}

// on the Batch's thread: the step, CallMutex held from the checks to the
// failure report, so nothing runs between them
void run_async(Batch& b, const AsyncJob& job, AsyncStep& handle, AsyncRunner& runner) noexcept {
  const Selection& selection = job.selected();
  const CallKind kind = job.resets ? CallKind::StepReset
                                   : job.step1 ? CallKind::StepThenStep1 : CallKind::Step;
  std::unique_lock<CallMutex> call(b.call_mutex(), std::defer_lock);
  if (runner.take_baton() || job.checked) {
    call = std::unique_lock<CallMutex>(b.call_mutex(), std::adopt_lock);
  } else {
    call.lock();
  }
  const CallLock lock(b, call);
  b.failures().begin_call();
  b.interrupt().begin(false, nullptr);  // Ctrl-C reaches the caller, not this thread
  StepError error;
  try {
    if (!job.checked) preflight(b, selection, lock);
  } catch (...) {
    (void)b.interrupt().end();
    handle.mark_finished(StepError::current());  // refused: nothing ran
    hand_on(call, runner);
    return;
  }
  b.plans(lock).resets = job.resets.get();
  try {
    run_preflighted(b, lock, kind, selection, job.nstep, nullptr, job.spare);
    raise_failures(b);
  } catch (...) {
    error = StepError::current();
  }
  b.plans(lock).resets = nullptr;
  (void)b.interrupt().end();
  handle.mark_finished(std::move(error));
  hand_on(call, runner);
}

// as many workers as the caller may use CPUs: the caller's own work (the
// policy) would take a worker's CPU from under it, and a worker descheduled in
// the middle of a simulation holds up the end of the run. The last worker's
// place is left to the caller instead, which takes it while it waits
bool leaves_caller_a_cpu(const Batch& b) {
  const int32_t workers = b.pool().count();
  if (workers < 2) return false;
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return false;
  return workers >= CPU_COUNT(&cpus);
}

// the caller's share: with no step in flight, it takes CallMutex (waiting for
// another thread's call, interruptibly) and runs the checks here, detached;
// false if steps are in flight, whose runner then checks this one in its turn
bool check_on_caller(Batch& b, const AsyncJob& job, const AsyncRunner& runner) {
  std::unique_lock<CallMutex> call(b.call_mutex(), std::try_to_lock);
  if (!call.owns_lock()) {
    if (!runner.idle()) return false;
    call = lock_attached(b);
  }
  void* token = host_detach();
  try {
    preflight(b, job.selected(), CallLock(b, call));
  } catch (...) {
    call.unlock();
    host_attach(token);
    throw;
  }
  host_attach(token);
  call.release();  // handed to the runner with the job
  return true;
}

}  // namespace

std::shared_ptr<AsyncStep> step_async(Batch& b, const ArrayView* ids, int32_t nstep,
                                      const ArrayView* reset_ids, const ArrayView* state,
                                      bool step1) {
  if (nstep < 1) throw std::invalid_argument("nstep must be >= 1");
  auto job = std::make_shared<AsyncJob>();
  job->selection = parse_ids(b.num_sims(), ids);
  job->nstep = nstep;
  job->step1 = step1;
  if (check_resets(reset_ids, state, nullptr)) {
    job->resets = std::make_unique<ResetPlan>(
        make_reset_plan(b, job->selection, parse_ids(b.num_sims(), reset_ids), *state));
    job->resets->step1 = step1;
  }
  enter_call(b);
  check_no_callbacks();  // process-wide: checked here even when the step queues
  AsyncRunner& runner = b.async_runner();
  job->spare = leaves_caller_a_cpu(b);
  auto handle = std::make_shared<AsyncStep>(job, b.num_sims(), job->spare ? &b.pool() : nullptr);
  Batch* batch = &b;
  AsyncRunner* on = &runner;
  std::function<void()> run = [batch, job, handle, on] { run_async(*batch, *job, *handle, *on); };
  job->checked = check_on_caller(b, *job, runner);
  try {
    runner.post(std::move(run));
  } catch (...) {
    if (job->checked) b.call_mutex().unlock();
    throw;
  }
  return handle;
}

}  // namespace simloom
