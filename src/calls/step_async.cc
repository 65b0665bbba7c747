#include "calls/step_async.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>
#include <utility>

#include "calls/plans.h"
#include "calls/preflight.h"
#include "calls/selection.h"
#include "calls/dispatch.h"
#include "batch/fork.h"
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
};

void AsyncStep::raise_from_parent() const {
  const Selection& selection = job_->resets ? job_->resets->selection : job_->selection;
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
    spin_until([this] { return finished_flag_.load(std::memory_order_acquire); }, kCallerSpinNs);
    auto finished = [](void* self, Until until) {
      AsyncStep& s = *static_cast<AsyncStep*>(self);
      return wait_for_flag(s.mutex_, s.changed_, until, [&s] { return s.finished_; });
    };
    const bool waited = wait_interruptibly(finished, this, token);
    host_attach(token);
    if (!waited) raise_interrupted();
  }
  if (error_.kind != StepError::Kind::None) error_.raise();
}

void AsyncStep::mark_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  started_flag_.store(true, std::memory_order_release);
  changed_.notify_all();
}

void AsyncStep::mark_finished(StepError error) { finish(std::move(error), false); }

void AsyncStep::mark_refused(StepError error) { finish(std::move(error), true); }

void AsyncStep::finish(StepError error, bool refused) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_ = refused;
  started_ = true;
  finished_ = true;
  error_ = std::move(error);
  started_flag_.store(true, std::memory_order_release);
  finished_flag_.store(true, std::memory_order_release);
  changed_.notify_all();
}

bool AsyncStep::wait_started(void* host_token) {
  spin_until([this] { return started_flag_.load(std::memory_order_acquire); }, kCallerSpinNs);
  auto started = [](void* self, Until until) {
    AsyncStep& s = *static_cast<AsyncStep*>(self);
    return wait_for_flag(s.mutex_, s.changed_, until, [&s] { return s.started_; });
  };
  if (!wait_interruptibly(started, this, host_token)) {
    int expected = kPosted;
    claim_.compare_exchange_strong(expected, kWithdrawn, std::memory_order_acq_rel);
    // withdrawn, or taken by the Batch's thread: then it runs on unwatched
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!refused_) return true;
  StepError error = error_;
  lock.unlock();
  error.raise();
}

namespace {

// on the Batch's thread: the whole call, CallMutex held from the checks to the
// failure report, so nothing runs between them
void run_async(Batch& b, const AsyncJob& job, AsyncStep& handle) noexcept {
  const Selection& selection = job.resets ? job.resets->selection : job.selection;
  const CallKind kind = job.resets ? CallKind::StepReset
                                   : job.step1 ? CallKind::StepThenStep1 : CallKind::Step;
  std::unique_lock call(b.call_mutex());
  if (!handle.take()) {
    handle.mark_refused(StepError{});  // its caller's signal handler raised: nothing runs
    return;
  }
  const CallLock lock(b, call);
  b.failures().begin_call();
  b.interrupt().begin(false, nullptr);  // Ctrl-C reaches the caller, not this thread
  try {
    preflight(b, selection, lock);
  } catch (...) {
    (void)b.interrupt().end();
    handle.mark_refused(StepError::current());
    return;
  }
  handle.mark_started();
  StepError error;
  b.plans(lock).resets = job.resets.get();
  try {
    run_preflighted(b, lock, kind, selection, job.nstep, nullptr);
    raise_failures(b);
  } catch (...) {
    error = StepError::current();
  }
  b.plans(lock).resets = nullptr;
  (void)b.interrupt().end();
  // done before CallMutex is free, so a call that waited for this step finds it
  // done; the Batch outlives the unlock (its destructor joins this thread first)
  handle.mark_finished(std::move(error));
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
  auto handle = std::make_shared<AsyncStep>(job, b.num_sims());
  void* token = host_detach();
  bool started = false;
  try {
    Batch* batch = &b;
    b.async_runner().post([batch, job, handle] { run_async(*batch, *job, *handle); });
    started = handle->wait_started(token);
  } catch (...) {
    host_attach(token);
    throw;
  }
  host_attach(token);
  if (!started) raise_interrupted();
  return handle;
}

}  // namespace simloom
