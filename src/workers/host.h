// What the embedding interpreter lends the core, which is plain C++: the module
// installs these hooks at import. Without them (a C++ program linking the core)
// calls release nothing while they run and are never interruptible.
#ifndef SIMLOOM_WORKERS_HOST_H_
#define SIMLOOM_WORKERS_HOST_H_

#include "workers/interrupt.h"

namespace simloom {

struct Host {
  // lets other threads of the interpreter run while a call blocks or works;
  // attach takes back the token detach returned
  void* (*detach)() = nullptr;
  void (*attach)(void* token) = nullptr;
  // true on the thread that receives Ctrl-C (works detached)
  bool (*on_main_thread)() = nullptr;
  // detached (token from detach), on the main thread, inside a wait: runs the
  // interpreter's signal handlers; true if one raised, whose exception the
  // host keeps until interrupted
  bool (*run_signal_handlers)(void* token) = nullptr;
  // attached, after a wait that saw a Ctrl-C: raises what a handler raised,
  // runs the handlers of signals still pending, and raises KeyboardInterrupt
  // for work abandoned without an exception
  void (*interrupted)(const CallInterrupt::Outcome& outcome) = nullptr;
  // attached: drops an error that foreign code run on this thread left set
  void (*discard_error)() = nullptr;
};

// once, at import, before any Batch exists
void set_host(const Host& hooks);

void* host_detach();
void host_attach(void* token);
bool host_on_main_thread();
bool host_run_signal_handlers(void* token);
void host_interrupted(const CallInterrupt::Outcome& outcome);
void host_discard_error();

}  // namespace simloom

#endif  // SIMLOOM_WORKERS_HOST_H_
