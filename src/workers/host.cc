/*
 * Forwards the core's calls to one process-wide set of hooks, giving a neutral result where a hook
 * is null: a null token, false, or nothing done.
 */
#include "workers/host.h"

namespace simloom {

namespace {

Host installed;

}  // namespace

void set_host(const Host& hooks) { installed = hooks; }

void* host_detach() { return installed.detach ? installed.detach() : nullptr; }

void host_attach(void* token) {
  if (installed.attach) installed.attach(token);
}

bool host_on_main_thread() { return installed.on_main_thread && installed.on_main_thread(); }

bool host_run_signal_handlers(void* token) {
  return installed.run_signal_handlers && installed.run_signal_handlers(token);
}

void host_discard_error() {
  if (installed.discard_error) installed.discard_error();
}

// A call that saw no SIGINT, abandoned nothing and had no handler raise skips the hook.
void host_interrupted(const CallInterrupt::Outcome& outcome) {
  if (!outcome.signalled && !outcome.abandoned && !outcome.raised) return;
  if (installed.interrupted) installed.interrupted(outcome);
}

}  // namespace simloom
