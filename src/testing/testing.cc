// Test hooks into the worker pool and the field tables. Not part of simloom's
// public surface: the test suite imports it as simloom._testing.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "registry/field_info.h"
#include "workers/pool.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using namespace simloom;

// runs the pool `runs` times over `total` positions; returns how often each
// position ran and which worker ran it last
nb::dict pool_run(int32_t workers, int32_t total, int32_t runs) {
  std::vector<std::atomic<int32_t>> hits(total > 0 ? total : 0);
  std::vector<int32_t> last_worker(hits.size(), -1);
  {
    nb::gil_scoped_release release;
    WorkerPool pool(workers);
    for (int32_t r = 0; r < runs; ++r) {
      auto fn = [&](int32_t w, int32_t k) {
        hits[k].fetch_add(1);
        last_worker[k] = w;
      };
      PoolTask task = make_pool_task(fn);
      pool.run(total, task);
    }
  }
  nb::list h, lw;
  for (size_t i = 0; i < hits.size(); ++i) {
    h.append(hits[i].load());
    lw.append(last_worker[i]);
  }
  nb::dict out;
  out["hits"] = h;
  out["worker"] = lw;
  return out;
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

}  // namespace

NB_MODULE(_testing, m) {
  nb::set_leak_warnings(false);
  m.def("pool_run", &pool_run, "workers"_a, "total"_a, "runs"_a = 1);
  m.def("data_fields", [](uintptr_t model, uintptr_t data) {
    return describe(build_data_field_table(reinterpret_cast<const mjModel*>(model)), data);
  }, "model"_a, "data"_a = 0);
  m.def("model_fields", [](uintptr_t model) {
    return describe(build_model_field_table(reinterpret_cast<const mjModel*>(model)), model);
  }, "model"_a);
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
