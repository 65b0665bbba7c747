#include "workers/interrupt.h"

#include <signal.h>

#include <cerrno>
#include <chrono>

#include "trap/trap.h"
#include "workers/clock.h"
#include "workers/host.h"

namespace simloom {

std::atomic<uint64_t> sigint_count{0};

namespace {

// calls shorter than this never touch the signal disposition
constexpr int64_t kArmAfterNs = 5000000;

// the disposition ours replaced; written on the main thread before ours goes in
struct sigaction replaced;

void on_sigint(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  sigint_count.fetch_add(1, std::memory_order_relaxed);
  errno = saved_errno;
  if (replaced.sa_flags & SA_SIGINFO) {
    if (replaced.sa_sigaction) replaced.sa_sigaction(sig, info, context);
  } else if (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN) {
    replaced.sa_handler(sig);
  }
}

bool is_ours(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == on_sigint;
}

// SIG_IGN and SIG_DFL are the user's choice: a call under them stays as it is
bool is_function(const struct sigaction& a) {
  if (a.sa_flags & SA_SIGINFO) return a.sa_sigaction != nullptr;
  return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

}  // namespace

void SigintWatch::begin(bool watching) noexcept {
  watching_ = watching;
  tried_ = false;
  armed_ = false;
  installed_ = false;
  start_ns_ = watching ? now_ns() : 0;
}

void SigintWatch::arm_if_due() noexcept {
  if (!watching_ || tried_ || now_ns() - start_ns_ < kArmAfterNs) return;
  tried_ = true;
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0 || !is_function(current)) return;
  baseline_ = seen_ = sigint_count.load();
  // a wait nested in a handler's call finds ours already in: it only counts
  if (!is_ours(current)) {
    replaced = current;
    struct sigaction ours = current;
    ours.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    ours.sa_sigaction = on_sigint;
    if (sigaction(SIGINT, &ours, nullptr) != 0) return;
    installed_ = true;
  }
  armed_ = true;
}

bool SigintWatch::end() noexcept {
  watching_ = false;
  if (!armed_) return false;
  armed_ = false;
  const bool signalled = sigint_count.load() != baseline_;
  if (installed_) {
    struct sigaction current;
    // put back only what we put in: a handler set meanwhile stays
    if (sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) {
      sigaction(SIGINT, &replaced, nullptr);
    }
    installed_ = false;
  }
  return signalled;
}

bool run_signal_handlers(void* host_token) noexcept {
  // the handlers are Python code: a MuJoCo error they cause on this thread
  // must not jump into the simulation the caller is running
  void* trap = suspend_trap();
  const bool raised = host_run_signal_handlers(host_token);
  resume_trap(trap);
  return raised;
}

void CallInterrupt::begin(bool main_thread, void* host_token) noexcept {
  watch_.begin(main_thread);
  host_token_ = host_token;
  raised_ = false;
  ticks_ = 0;
  stop_.store(false, std::memory_order_relaxed);
  abandoned_.store(false, std::memory_order_relaxed);
}

void CallInterrupt::on_sigint() noexcept {
  if (raised_) return;  // stopping already: later handlers run after the join
  raised_ = run_signal_handlers(host_token_);
  if (raised_) stop_.store(true, std::memory_order_release);
}

CallInterrupt::Outcome CallInterrupt::end() noexcept {
  Outcome out;
  out.abandoned = abandoned_.load(std::memory_order_relaxed);
  out.raised = raised_;
  out.signalled = watch_.end();
  return out;
}

}  // namespace simloom
