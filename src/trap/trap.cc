#include "trap/trap.h"

#include <csetjmp>
#include <cstdio>

#include "trap/held_log.h"

namespace simloom {

namespace {

mjfLogHandler previous_handler = nullptr;

// the innermost armed context of this thread, and the last trapped text.
// a jump to armed_context skips every frame above it: those frames must own
// nothing with a destructor, hold no lock and no heap memory
thread_local std::jmp_buf* armed_context = nullptr;
thread_local char trapped_text[sizeof(mjLogMessage::subject) + 256];

// the text users know from mujoco.FatalError: for some errors MuJoCo keeps the
// raising function apart from the subject, and that text is "func: subject"
void keep_message(const mjLogMessage* msg) {
  if (msg->func && msg->func[0]) {
    std::snprintf(trapped_text, sizeof trapped_text, "%s: %s", msg->func, msg->subject);
  } else {
    std::snprintf(trapped_text, sizeof trapped_text, "%s", msg->subject);
  }
}

void trap_handler(const mjLogMessage* msg) {
  if (msg->level == mjLOG_ERROR && armed_context) {
    keep_message(msg);
    std::longjmp(*armed_context, 1);
  }
  if (hold_message(msg)) return;  // kept for a grouped report instead of printed
  if (previous_handler) previous_handler(msg);
}

}  // namespace

void install_trap_handler() {
  mjfLogHandler prev = mju_setLogHandler(trap_handler);
  // a second run of the module body must not make the trap forward to itself
  if (prev != trap_handler) previous_handler = prev;
}

bool run_trapped(void (*fn)(void*), void* ctx) noexcept {
  std::jmp_buf env;
  std::jmp_buf* outer = armed_context;
  if (setjmp(env) == 0) {
    armed_context = &env;
    fn(ctx);
    armed_context = outer;
    return true;
  }
  armed_context = outer;
  return false;
}

const char* trap_message() { return trapped_text; }

void* suspend_trap() noexcept {
  std::jmp_buf* armed = armed_context;
  armed_context = nullptr;
  return armed;
}

void resume_trap(void* suspended) noexcept { armed_context = static_cast<std::jmp_buf*>(suspended); }

}  // namespace simloom
