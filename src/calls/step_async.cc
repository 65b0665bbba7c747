#include "calls/step_async.h"

#include <stdexcept>
#include <utility>

#include "calls/plans.h"
#include "calls/preflight.h"
#include "calls/selection.h"
#include "workers/dispatch.h"
#include "workers/fork.h"
#include "workers/host.h"

namespace simloom {

bool AsyncStep::done() {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

void AsyncStep::wait() {
  std::exception_ptr error;
  {
    void* token = host_detach();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return finished_; });
    error = error_;
    lock.unlock();
    host_attach(token);
  }
  if (error) std::rethrow_exception(error);
}

void AsyncStep::mark_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  changed_.notify_all();
}

void AsyncStep::mark_finished(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  finished_ = true;
  error_ = std::move(error);
  changed_.notify_all();
}

void AsyncStep::mark_refused(std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_ = error;
  started_ = true;
  finished_ = true;
  error_ = std::move(error);
  changed_.notify_all();
}

std::exception_ptr AsyncStep::wait_started() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return started_; });
  return refused_;
}

namespace {

// what the Batch's thread runs: a step, or a step with resets
struct AsyncJob {
  Selection selection;
  std::unique_ptr<ResetPlan> resets;
  int32_t nstep;
};

// on the Batch's thread: the whole call, CallMutex held from the checks to the
// failure report, so nothing runs between them
void run_async(Batch& b, const AsyncJob& job, AsyncStep& handle) noexcept {
  const Selection& selection = job.resets ? job.resets->selection : job.selection;
  const CallKind kind = job.resets ? CallKind::StepReset : CallKind::Step;
  std::unique_lock<std::mutex> call(b.call_mutex);
  const CallLock lock(b, call);
  b.failures->begin_call();
  b.interrupt.begin(false);  // Ctrl-C reaches the caller, not this thread
  try {
    preflight(b, selection, lock);
  } catch (...) {
    (void)b.interrupt.end();
    call.unlock();
    handle.mark_refused(std::current_exception());
    return;
  }
  handle.mark_started();
  std::exception_ptr error;
  b.current_resets = job.resets.get();
  try {
    run_preflighted(b, lock, kind, selection, job.nstep, nullptr);
    b.failures->raise_if_failed();
  } catch (...) {
    error = std::current_exception();
  }
  b.current_resets = nullptr;
  (void)b.interrupt.end();
  call.unlock();
  handle.mark_finished(std::move(error));
}

}  // namespace

std::shared_ptr<AsyncStep> step_async(Batch& b, const ArrayView* ids, int32_t nstep,
                                      const ArrayView* reset_ids, const ArrayView* state) {
  if (nstep < 1) throw std::invalid_argument("nstep must be >= 1");
  auto job = std::make_shared<AsyncJob>();
  job->selection = parse_ids(b.num_sims, ids);
  job->nstep = nstep;
  if (check_resets(reset_ids, state, nullptr)) {
    job->resets = std::make_unique<ResetPlan>(
        make_reset_plan(b, job->selection, parse_ids(b.num_sims, reset_ids), *state));
  }
  auto handle = std::make_shared<AsyncStep>();
  std::exception_ptr refused;
  void* token = host_detach();
  try {
    check_fork(b);
    {
      std::lock_guard<std::mutex> lock(b.call_mutex);
      if (!b.async_runner) b.async_runner = std::make_unique<AsyncRunner>();
    }
    Batch* batch = &b;
    b.async_runner->post([batch, job, handle] { run_async(*batch, *job, *handle); });
    refused = handle->wait_started();
  } catch (...) {
    host_attach(token);
    throw;
  }
  host_attach(token);
  if (refused) std::rethrow_exception(refused);
  return handle;
}

}  // namespace simloom
