// ErrorTrap: turns a MuJoCo error raised while a simulation runs into a failure
// of that simulation alone. A process-wide MuJoCo log handler jumps back into
// the innermost armed context of the calling thread.
//
// Every frame between run_trapped's setjmp and MuJoCo must hold only plain
// data: no C++ object with a destructor, no held lock, no owned memory, since a
// longjmp over such a frame skips its cleanup (and is undefined behaviour).
#ifndef SIMLOOM_TRAP_TRAP_H_
#define SIMLOOM_TRAP_TRAP_H_

#include <cstdint>
#include <stdexcept>

#include <mujoco/mujoco.h>

namespace simloom {

// installs trap_handler once per module execution; keeps the handler it replaced
void install_trap_handler();

// runs fn(ctx) with the trap armed on this thread; false if MuJoCo raised an
// error, whose text trap_message() then holds
bool run_trapped(void (*fn)(void*), void* ctx) noexcept;
const char* trap_message();

// for foreign code run from inside a trapped call (the user's signal
// handlers): its MuJoCo errors take their usual course instead of jumping;
// resume with what suspend returned
void* suspend_trap() noexcept;
void resume_trap(void* suspended) noexcept;

// for MuJoCo calls the module makes on the calling thread, outside any task: a
// MuJoCo error becomes a RuntimeError instead of ending the process
template <typename F>
void guarded(F& f) {
  auto thunk = [](void* p) { (*static_cast<F*>(p))(); };
  if (!run_trapped(thunk, &f)) throw std::runtime_error(trap_message());
}

}  // namespace simloom

#endif  // SIMLOOM_TRAP_TRAP_H_
