#include "workers/interrupt.h"

#include <signal.h>

#include <cerrno>
#include <chrono>

namespace simloom {

std::atomic<uint64_t> sigint_count{0};

namespace {

// calls shorter than this never touch the signal disposition
constexpr int64_t kArmAfterNs = 5000000;

// the disposition ours replaced; written on the main thread before ours goes in
struct sigaction replaced;

int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

void CallInterrupt::begin(bool main_thread) noexcept {
  watching_ = main_thread;
  installed_ = false;
  ticks_ = 0;
  start_ns_ = main_thread ? now_ns() : 0;
  armed_.store(false, std::memory_order_relaxed);
  abandoned_.store(false, std::memory_order_relaxed);
}

void CallInterrupt::arm_if_due() noexcept {
  if (now_ns() - start_ns_ < kArmAfterNs) return;
  watching_ = false;  // one attempt per call
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0 || !is_function(current)) return;
  baseline_ = sigint_count.load();
  if (!is_ours(current)) {
    replaced = current;
    struct sigaction ours = current;
    ours.sa_flags = (current.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
    ours.sa_sigaction = on_sigint;
    if (sigaction(SIGINT, &ours, nullptr) != 0) return;
    installed_ = true;
  }
  armed_.store(true, std::memory_order_release);
}

CallInterrupt::Outcome CallInterrupt::end() noexcept {
  Outcome out;
  out.abandoned = abandoned_.load(std::memory_order_relaxed);
  watching_ = false;
  if (!armed_.load(std::memory_order_relaxed)) return out;
  out.signalled = sigint_count.load() != baseline_;
  armed_.store(false, std::memory_order_relaxed);
  if (installed_) {
    struct sigaction current;
    // put back only what we put in: a handler set meanwhile stays
    if (sigaction(SIGINT, nullptr, &current) == 0 && is_ours(current)) {
      sigaction(SIGINT, &replaced, nullptr);
    }
    installed_ = false;
  }
  return out;
}

}  // namespace simloom
