// Ctrl-C during a long call. Python's own SIGINT handler only sets a flag that
// the interpreter reads between bytecodes, and a call keeps the main thread
// away from bytecode for as long as it runs. So a call on the main thread that
// has lasted a few milliseconds puts a handler of ours in front of Python's
// (it still calls Python's), which counts SIGINTs. The caller, between its
// simulations and substeps and while it waits for the workers, sees the count
// move and lets the host (workers/host.h) run the user's handlers. If one
// raises, the workers claim no more simulations and abandon the ones they run
// at the next substep, unsaved, and the call raises what the handler raised.
// If they return, the call goes on: a handler that only sets a flag gets the
// whole call done.
//
// Short calls pay a counter increment per simulation on the caller and a
// clock read every 16th; workers pay one load per simulation and substep.
#ifndef SIMLOOM_WORKERS_INTERRUPT_H_
#define SIMLOOM_WORKERS_INTERRUPT_H_

#include <atomic>
#include <cstdint>

namespace simloom {

// SIGINTs our handler has seen in this process
extern std::atomic<uint64_t> sigint_count;

// Our handler in front of the user's while the main thread is in a long
// wait; only the main thread uses one, so they nest but never overlap
class SigintWatch {
 public:
  // watching: on the main thread of a host that can run handlers
  void begin(bool watching) noexcept;
  bool watching() const noexcept { return watching_; }
  // installs our handler once the wait has lasted long enough
  void arm_if_due() noexcept;
  bool armed() const noexcept { return armed_; }
  // true once for each burst of SIGINTs since the last take
  bool take() noexcept {
    if (!armed_) return false;
    const uint64_t count = sigint_count.load(std::memory_order_relaxed);
    if (count == seen_) return false;
    seen_ = count;
    return true;
  }
  // puts the replaced handler back; true if a SIGINT came while ours was in
  bool end() noexcept;

 private:
  bool watching_ = false;
  bool tried_ = false;     // one attempt to arm per wait
  bool armed_ = false;
  bool installed_ = false;  // we put our handler in and must restore it
  int64_t start_ns_ = 0;
  uint64_t baseline_ = 0;
  uint64_t seen_ = 0;
};

// lets the host run the user's signal handlers from inside a wait of ours;
// true if one raised (the host keeps the exception for host_interrupted)
bool run_signal_handlers(void* host_token) noexcept;

// the interrupt state of the call in flight; one per Batch, used under CallMutex
class CallInterrupt {
 public:
  // on the caller, detached, at the start of a call; host_token is what the
  // host's detach returned
  void begin(bool main_thread, void* host_token) noexcept;

  // on any worker, between simulations and substeps: true once the call is to
  // stop. On the caller (worker 0) it also watches for Ctrl-C
  bool poll(int32_t worker) noexcept {
    if (worker == 0 && watch_.watching()) caller_tick();
    return stop_.load(std::memory_order_acquire);
  }

  // a simulation of this call was skipped or abandoned
  void abandoned() noexcept { abandoned_.store(true, std::memory_order_relaxed); }

  // on the caller while it waits for the workers
  void wait_tick() noexcept {
    if (!watch_.armed()) watch_.arm_if_due();
    if (watch_.take()) on_sigint();
  }
  bool watching() const noexcept { return watch_.watching(); }

  // on the caller after the join, detached: puts the replaced handler back.
  // signalled: a SIGINT arrived while ours was installed; raised: a handler
  // the call ran raised, and the host holds its exception
  struct Outcome {
    bool signalled = false;
    bool abandoned = false;
    bool raised = false;
  };
  Outcome end() noexcept;

 private:
  void caller_tick() noexcept {
    if (watch_.armed()) {
      if (watch_.take()) on_sigint();
    } else if ((++ticks_ & 15) == 0) {
      watch_.arm_if_due();
    }
  }
  void on_sigint() noexcept;

  SigintWatch watch_;       // caller only
  void* host_token_ = nullptr;
  bool raised_ = false;     // caller only
  uint32_t ticks_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> abandoned_{false};
};

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_INTERRUPT_H_
