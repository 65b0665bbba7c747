// Ctrl-C during a long call. Python's own SIGINT handler only sets a flag that
// the interpreter reads between bytecodes, and a call keeps the main thread
// away from bytecode for as long as it runs. So a call on the main thread that
// has lasted a few milliseconds puts a handler of ours in front of Python's
// (it still calls Python's): from then on a SIGINT makes the workers claim no
// more simulations and abandon the ones they run at the next substep, unsaved.
// After the join the caller re-attaches and lets Python run its handler.
//
// Short calls pay a counter increment per simulation on the caller and a
// clock read every 16th; workers pay one load per simulation and substep.
#ifndef SIMLOOM_WORKERS_INTERRUPT_H_
#define SIMLOOM_WORKERS_INTERRUPT_H_

#include <atomic>
#include <cstdint>
#include <exception>

namespace simloom {

// SIGINTs our handler has seen in this process
extern std::atomic<uint64_t> sigint_count;

// looks up the interpreter's main thread; once, at module import, attached
void remember_main_thread();
// true on the interpreter's main thread (works detached)
bool on_main_thread();
// in a forked child: the thread that forked is the child's main thread, as
// the interpreter sees it after a fork
void main_thread_is_this_one() noexcept;

// raised by a call whose Python exception is already set (the translator in
// the module leaves it as it is)
struct PythonErrorAlreadySet : std::exception {
  const char* what() const noexcept override { return "Python error already set"; }
};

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

// attached, after the call's join: lets Python run its SIGINT handler (which
// raises KeyboardInterrupt unless the user replaced it); if that raised nothing
// but work was abandoned, raises KeyboardInterrupt anyway
void raise_interrupt(const CallInterrupt::Outcome& outcome);

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_INTERRUPT_H_
