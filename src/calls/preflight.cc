#include "calls/preflight.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace simloom {

namespace {

// MuJoCo's process-wide physics callbacks. The pipeline would call them from
// our workers with no interpreter attached, and the Python bindings' trampoline
// leaves them by a jump through our frames. mjcb_time (which `import mujoco`
// installs) only times the pipeline and is left alone.
struct Callback {
  const char* name;
  bool (*is_set)();
};
constexpr Callback kCallbacks[] = {
  {"mjcb_passive", [] { return mjcb_passive != nullptr; }},
  {"mjcb_control", [] { return mjcb_control != nullptr; }},
  {"mjcb_contactfilter", [] { return mjcb_contactfilter != nullptr; }},
  {"mjcb_sensor", [] { return mjcb_sensor != nullptr; }},
  {"mjcb_act_dyn", [] { return mjcb_act_dyn != nullptr; }},
  {"mjcb_act_gain", [] { return mjcb_act_gain != nullptr; }},
  {"mjcb_act_bias", [] { return mjcb_act_bias != nullptr; }},
};

// ValueError naming the first selected simulation whose expanded enableflags
// turn sleep on; reads the checked rows, which are what the workers run with
void check_no_sleep(const Batch& b, const Selection& selection) {
  const Expansion* flags = b.fields().enableflags();
  const int32_t count = selection.count(b.num_sims());
  if (!flags || count == 0) return;
  const int32_t* list = selection.list();
  for (int32_t i = 0; i < count; ++i) {
    int32_t sim = list ? list[i] : i;
    int value;
    std::memcpy(&value, flags->worker_row(sim), sizeof value);
    if (value & mjENBL_SLEEP) {
      throw std::invalid_argument("sim " + std::to_string(sim) + ": sleep is not supported");
    }
  }
}

}  // namespace

namespace {

const char* set_callback() {
  for (const Callback& c : kCallbacks) {
    if (c.is_set()) return c.name;
  }
  return nullptr;
}

constexpr const char* kCannotRun = "a Batch cannot run MuJoCo's global physics callbacks";

}  // namespace

void check_no_callbacks() {
  if (const char* name = set_callback()) {
    throw std::invalid_argument(std::string(name) + " is set: " + kCannotRun +
                                "; set it to None before calling the Batch");
  }
}

void raise_failures(const Batch& b) {
  try {
    b.failures().raise_if_failed();
  } catch (const SimulationFailure& f) {
    const char* name = set_callback();
    if (!name) throw;
    const std::string note = std::string(" (") + name + " was set during the call, and " +
                             kCannotRun + ": this simulation did not run)";
    std::vector<std::string> messages = f.messages;
    for (std::string& m : messages) m += note;
    throw SimulationFailure(f.what() + note, f.failed, std::move(messages));
  }
}

void preflight(Batch& b, const Selection& selection, const CallLock& lock) {
  check_no_callbacks();
  b.check_expansions(selection.list(), selection.count(b.num_sims()), lock);
  check_no_sleep(b, selection);
}

}  // namespace simloom
