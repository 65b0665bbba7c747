// Test hooks into the worker pool and the field tables. Not part of simloom's
// public surface: the test suite imports it as simloom._testing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <mujoco/mjxmacro.h>

#include "batch/batch.h"
#include "batch/snapshot.h"
#include "trap/held_log.h"
#include "batch/state_copy.h"
#include "registry/field_info.h"
#include "workers/pool.h"

// fault_plugin.cc
void register_fault_plugin();
void close_fault_gate(bool closed);
int fault_gate_waiters();

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using namespace simloom;

// runs a fresh pool `runs` times over `total` positions, sleeping gap_us
// between runs and sleep_us before the pool is destroyed. Reports, per run,
// how often each position had run when `run` returned and which worker ran
// it; `late` counts calls that arrived after their run had returned; `order`
// is the sequence of positions in call order over all runs; `helpers` the
// number of workers besides the caller that took part in each run.
nb::dict pool_run(int32_t workers, int32_t total, int32_t runs, int64_t gap_us,
                  int64_t sleep_us) {
  const size_t n = total > 0 ? size_t(total) : 0, nruns = runs > 0 ? size_t(runs) : 0;
  std::vector<std::atomic<int32_t>> hits(n * nruns);
  std::vector<int32_t> snapshot(n * nruns), worker(n * nruns, -1), order(n * nruns, -1);
  std::vector<int32_t> helpers(nruns, 0);
  std::atomic<size_t> calls{0};
  int64_t destroy_ns = 0;
  {
    nb::gil_scoped_release release;
    auto pool = std::make_unique<WorkerPool>(workers);
    for (size_t r = 0; r < nruns; ++r) {
      auto fn = [&, r](int32_t w, int32_t k) {
        hits[r * n + k].fetch_add(1);
        worker[r * n + k] = w;
        size_t c = calls.fetch_add(1);
        if (c < order.size()) order[c] = k;
      };
      PoolTask task = make_pool_task(fn);
      pool->run(total, task);
      helpers[r] = pool->last_helpers();
      for (size_t k = 0; k < n; ++k) snapshot[r * n + k] = hits[r * n + k].load();
      if (gap_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    }
    if (sleep_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
    auto t0 = std::chrono::steady_clock::now();
    pool.reset();
    destroy_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - t0).count();
  }
  int64_t late = 0;
  for (size_t i = 0; i < hits.size(); ++i) late += hits[i].load() - snapshot[i];
  auto per_run = [&](const std::vector<int32_t>& v) {
    nb::list out;
    for (size_t r = 0; r < nruns; ++r) {
      nb::list row;
      for (size_t k = 0; k < n; ++k) row.append(v[r * n + k]);
      out.append(row);
    }
    return out;
  };
  nb::dict out;
  out["hits"] = per_run(snapshot);
  out["worker"] = per_run(worker);
  out["late"] = late;
  out["helpers"] = helpers;
  nb::list seq;
  for (int32_t k : order) seq.append(k);
  out["order"] = seq;
  out["destroy_ns"] = destroy_ns;
  return out;
}

// whether the state copy plan reproduces mj_getState / mj_setState on a model
bool state_copy_exact(uintptr_t model_address) {
  const mjModel* m = reinterpret_cast<const mjModel*>(model_address);
  StateCopy copy;
  copy.plan(m, mjSTATE_INTEGRATION);
  std::vector<mjtNum> scratch(3 * size_t(mj_stateSize(m, mjSTATE_INTEGRATION)));
  mjData* a = mj_makeData(m);
  mjData* b = mj_makeData(m);
  copy.verify(m, a, b, scratch.data());
  mj_deleteData(a);
  mj_deleteData(b);
  return copy.exact();
}

// the Batch behind a simloom.Batch object; the test module is an extension of
// its own, so the object comes as a plain handle
Batch& batch_of(nb::handle obj) {
  if (!nb::inst_check(obj) || nb::type_name(obj.type()).c_str() != std::string("simloom._bindings.Batch")) {
    throw nb::type_error("expected a simloom.Batch");
  }
  if (!nb::inst_ready(obj)) throw std::invalid_argument("the Batch is not constructed");
  return *nb::inst_ptr<Batch>(obj);
}

// puts a Batch on the path its state copy takes when the plan does not match
// MuJoCo; fork children and copies made with copy.copy share the object, an
// unpickled Batch is a new one and needs its own call
void use_mujoco_state_copy(nb::handle obj) {
  Batch& b = batch_of(obj);
  std::unique_lock lock(b.call_mutex());
  b.state_copy(CallLock(b, lock)).use_mujoco();
}

bool batch_state_copy_exact(nb::handle obj) {
  Batch& b = batch_of(obj);
  std::lock_guard lock(b.call_mutex());
  return b.state_copy().exact();
}

// a snapshot with its checksum made good again: what a crafted pickle looks like
nb::bytes reseal(nb::bytes blob) {
  std::string out(static_cast<const char*>(blob.data()), blob.size());
  if (out.size() < sizeof(uint64_t)) throw std::invalid_argument("too short to seal");
  const uint64_t n = out.size() - sizeof(uint64_t);
  const uint64_t sum = snapshot_checksum(reinterpret_cast<const uint8_t*>(out.data()), n);
  std::memcpy(&out[n], &sum, sizeof sum);
  return nb::bytes(out.data(), out.size());
}

nb::list describe(const FieldTable& table, uintptr_t owner) {
  nb::list rows;
  for (const auto& [name, f] : table) {
    nb::dict row;
    row["name"] = name;
    row["rows"] = f.rows;
    row["cols"] = f.cols;
    row["ndim"] = f.ndim;
    row["elem_size"] = f.elem_size;
    row["elem_type"] = static_cast<int32_t>(f.elem_type);
    row["is_input"] = f.is_input;
    row["is_asset"] = f.is_asset;
    row["address"] = owner ? reinterpret_cast<uintptr_t>(f.address(reinterpret_cast<void*>(owner))) : 0;
    rows.append(row);
  }
  return rows;
}

// builds a table from a shallow copy of the model with one size field set to
// `value`; building reads sizes only, so the copy's arrays are never touched
nb::list resized_table(uintptr_t model, const std::string& which, const std::string& size,
                       int64_t value) {
  mjModel copy = *reinterpret_cast<const mjModel*>(model);
  bool found = false;
#define X(n)          \
  if (size == #n) {   \
    copy.n = value;   \
    found = true;     \
  }
  MJMODEL_SIZES
#undef X
  if (!found) throw std::invalid_argument("no mjModel size " + size);
  FieldTable t = which == "data" ? build_data_field_table(&copy) : build_model_field_table(&copy);
  return describe(t, 0);
}

// drives a WakePolicy through runs of `total` positions whose helpers all
// sleep, without a pool: a run the policy wakes for takes woke_ns[r], one it
// does not, solo_ns (the caller's own pace, whichever it is). Returns whether
// each run woke
std::vector<bool> wake_policy_script(int32_t helpers, int32_t total, int64_t solo_ns,
                                     const std::vector<int64_t>& woke_ns) {
  WakePolicy policy;
  std::vector<bool> woke;
  for (int64_t ns : woke_ns) {
    policy.start_run(false);
    const int32_t count = policy.worth_at_open(helpers, total);
    policy.plan(count, helpers);
    policy.positions_took(total, solo_ns);
    woke.push_back(count > 0);
    policy.learn(total, count > 0 ? ns : solo_ns, count > 0 ? 1 : 0);
  }
  return woke;
}

}  // namespace

NB_MODULE(_testing, m) {
  nb::set_leak_warnings(false);
  register_fault_plugin();
  m.def("pool_run", &pool_run, "workers"_a, "total"_a, "runs"_a = 1, "gap_us"_a = 0,
        "sleep_us"_a = 0);
  m.def("wake_worth", &WakePolicy::worth_waking, "helpers"_a, "remaining_ns"_a, "latency_ns"_a,
        "wake_ns"_a);
  m.def("pass_on_floor", &WakePolicy::pass_on_floor, "working"_a, "latency_ns"_a, "wake_ns"_a);
  m.def("caller_share_of_all", &WakePolicy::caller_share_of_all, "asleep"_a, "latency_ns"_a,
        "wake_ns"_a);
  m.def("waking_paid", &WakePolicy::waking_paid, "woke_pace"_a, "solo_pace"_a, "paying"_a);
  m.def("wake_policy_script", &wake_policy_script, "helpers"_a, "total"_a, "solo_ns"_a,
        "woke_ns"_a);
  m.def("state_copy_exact", &state_copy_exact, "model"_a);
  m.def("use_mujoco_state_copy", &use_mujoco_state_copy, "batch"_a);
  m.def("batch_state_copy_exact", &batch_state_copy_exact, "batch"_a);
  m.def("reseal", &reseal, "blob"_a);
  // the fault plugin's gate: closed, every mj_passive of a model with it waits
  m.def("close_fault_gate", &close_fault_gate, "closed"_a);
  m.def("fault_gate_waiters", &fault_gate_waiters);
  // this module's own copy of the held log (it links the core apart from _bindings)
  m.def("occupy_held_slot", [](const std::string& text, bool on) {
    occupy_held_slot(text.c_str(), on);
  }, "text"_a, "on"_a);
  m.def("take_held_log", &take_held_log);
  m.def("data_fields", [](uintptr_t model, uintptr_t data) {
    return describe(build_data_field_table(reinterpret_cast<const mjModel*>(model)), data);
  }, "model"_a, "data"_a = 0);
  m.def("model_fields", [](uintptr_t model) {
    return describe(build_model_field_table(reinterpret_cast<const mjModel*>(model)), model);
  }, "model"_a);
  m.def("resized_table", &resized_table, "model"_a, "which"_a, "size"_a, "value"_a);
  m.def("dtype_name", [](int32_t code) { return std::string(dtype_name(code)); });
  m.def("is_input_field", [](const std::string& n) { return is_input_field(n.c_str()); });
  m.def("is_asset_field", [](const std::string& n) { return is_asset_field(n.c_str()); });
  m.def("lookup_field", [](uintptr_t model, const std::string& which, const std::string& name) {
    const mjModel* mm = reinterpret_cast<const mjModel*>(model);
    FieldTable data = build_data_field_table(mm), mt = build_model_field_table(mm);
    return std::string(lookup_field(data, mt, which == "data" ? TableKind::Data : TableKind::Model,
                                    name).name);
  });
}
