// A passive-force plugin that makes MuJoCo raise an error on demand, so that
// tests can fail chosen simulations at chosen substeps, in simloom and in plain
// MuJoCo alike. It reads the model's first two numeric_data entries, which a
// Batch can expand per simulation:
//   numeric_data[0] > 0: raise in mj_passive once time >= numeric_data[0]
//   numeric_data[0] < 0: raise in every mj_passive
//   numeric_data[1] != 0: raise in mj_resetData (which set_const and reset run)
// and, for every model that has it, holds mj_passive while its gate is closed,
// so that a test can keep a call in flight for as long as it needs.
#include <atomic>
#include <chrono>
#include <thread>

#include <mujoco/mujoco.h>

namespace {

std::atomic<bool> gate_closed{false};
std::atomic<int> gate_waiters{0};

constexpr const char* kFaultPlugin = "simloom.testing.fault";

int no_state(const mjModel*, int) { return 0; }
int init(const mjModel*, mjData*, int) { return 0; }

void reset(const mjModel* m, mjtNum*, void*, int) {
  if (m->nnumericdata > 1 && m->numeric_data[1] != 0) {
    mju_error("injected fault in reset (flag %g)", m->numeric_data[1]);
  }
}

void compute(const mjModel* m, mjData* d, int, int) {
  if (gate_closed.load()) {
    gate_waiters.fetch_add(1);
    while (gate_closed.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    gate_waiters.fetch_sub(1);
  }
  if (m->nnumericdata < 1) return;
  const mjtNum at = m->numeric_data[0];
  if (at < 0 || (at > 0 && d->time >= at)) mju_error("injected fault at time %.6f", d->time);
}

}  // namespace

void register_fault_plugin() {
  if (mjp_getPlugin(kFaultPlugin, nullptr)) return;
  mjpPlugin p;
  mjp_defaultPlugin(&p);
  p.name = kFaultPlugin;
  p.capabilityflags = mjPLUGIN_PASSIVE;
  p.nstate = no_state;
  p.init = init;
  p.reset = reset;
  p.compute = compute;
  mjp_registerPlugin(&p);
}

void close_fault_gate(bool closed) { gate_closed.store(closed); }

int fault_gate_waiters() { return gate_waiters.load(); }
