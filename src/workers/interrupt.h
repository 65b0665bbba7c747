// Ctrl-C during a long call. Python's own SIGINT handler only sets a flag that
// the interpreter reads between bytecodes, and a call keeps the main thread
// away from bytecode for as long as it runs. So a call on the main thread that
// has lasted a few milliseconds puts a handler of ours in front of Python's
// (it still calls Python's): from then on a SIGINT makes the workers claim no
// more simulations and abandon the ones they run at the next substep, unsaved.
// After the join the caller re-attaches and lets the host (workers/host.h)
// run Python's handler.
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

// the interrupt state of the call in flight; one per Batch, used under CallMutex
class CallInterrupt {
 public:
  // on the caller, detached, at the start of a call
  void begin(bool main_thread) noexcept;

  // on any worker, between simulations and substeps: true once the call is to
  // stop. On the caller (worker 0) it also installs our handler when due
  bool poll(int32_t worker) noexcept {
    if (worker == 0 && watching_ && !armed_.load(std::memory_order_relaxed)) tick();
    return armed_.load(std::memory_order_acquire) &&
           sigint_count.load(std::memory_order_relaxed) != baseline_;
  }

  // a simulation of this call was skipped or abandoned
  void abandoned() noexcept { abandoned_.store(true, std::memory_order_relaxed); }

  // on the caller while it waits for the workers: installs the handler if due
  void wait_tick() noexcept {
    if (watching_ && !armed_.load(std::memory_order_relaxed)) arm_if_due();
  }
  bool watching() const noexcept { return watching_; }

  // on the caller after the join, detached: puts the replaced handler back.
  // signalled: a SIGINT arrived while ours was installed
  struct Outcome {
    bool signalled = false;
    bool abandoned = false;
  };
  Outcome end() noexcept;

 private:
  void tick() noexcept {
    if ((++ticks_ & 15) == 0) arm_if_due();
  }
  void arm_if_due() noexcept;

  bool watching_ = false;  // caller only
  bool installed_ = false;  // caller only: we put our handler in and must restore
  uint32_t ticks_ = 0;
  int64_t start_ns_ = 0;
  uint64_t baseline_ = 0;  // written before armed_ is set
  std::atomic<bool> armed_{false};
  std::atomic<bool> abandoned_{false};
};

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_INTERRUPT_H_
