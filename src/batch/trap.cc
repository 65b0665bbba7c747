#include "batch/trap.h"

#include <csetjmp>
#include <cstdio>
#include <type_traits>

#include "batch/held_log.h"
#include "fields/physics_call.h"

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

struct CallArgs {
  Batch* batch;
  int32_t worker;
  int32_t sim;
  CallKind kind;
  int32_t arg;
  mjtNum* history;
};
static_assert(std::is_trivially_destructible_v<CallArgs>, "a trapped error jumps over it");

void run_physics_call(void* p) noexcept {
  const CallArgs* a = static_cast<const CallArgs*>(p);
  physics_call(*a->batch, a->worker, a->sim, a->kind, a->arg, a->history);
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

void trapped_call(Batch& b, int32_t worker, int32_t sim, CallKind kind, int32_t arg,
                  mjtNum* history) noexcept {
  CallArgs args{&b, worker, sim, kind, arg, history};
  if (run_trapped(run_physics_call, &args)) return;

  // put the worker back in order for the next simulation
  if (kind == CallKind::SetConst) restore_worker_model(b, b.worker_models[worker]);
  mj_resetData(b.template_model, b.worker_data[worker]);
  b.failures->record(worker, sim, trapped_text);
}

}  // namespace simloom
