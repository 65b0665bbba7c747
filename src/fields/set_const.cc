// set_const: mj_setConst per simulation on its own expanded values, expanding
// every further field it changed, until a pass changes nothing new.
#include <cmath>
#include <cstring>

#include "batch/trap.h"
#include "calls/preflight.h"
#include "fields/fields.h"
#include "workers/dispatch.h"

namespace simloom {

namespace {

// expands the fields the last pass flagged; false if there were none
bool expand_changed(Batch& b) {
  bool any = false;
  for (size_t i = 0; i < b.set_const_fields.size(); ++i) {
    if (!b.set_const_changed[i].exchange(0, std::memory_order_relaxed)) continue;
    make_expansion(b, *b.set_const_fields[i], false);
    any = true;
  }
  return any;
}

}  // namespace

void set_const(Batch& b, const ArrayView* ids) {
  Selection targets = parse_ids(b.num_sims, ids);
  DetachedCall call(b);
  check_no_callbacks();  // refused alike whether or not there is work
  // a later pass recomputes what an earlier one expanded: stopping between
  // them would leave simulations half done, so set_const runs to its end
  b.interrupt.begin(false);
  if (b.worker_models.empty()) return;  // nothing expanded: nothing to recompute
  for (size_t i = 0; i < b.set_const_fields.size(); ++i) b.set_const_changed[i].store(0);

  for (;;) {
    run_selected(b, CallKind::SetConst, targets, 0, nullptr);
    if (!expand_changed(b)) break;
    // the fields just expanded are recomputed for every simulation
    targets = Selection{};
  }
  call.finish();
}


namespace {

// one unit in the last place up: physically nothing, but a value that no
// computation reproduces by chance, so a field still holding it was not written
void nudge(const FieldInfo& f, void* values) {
  if (f.elem_type == ElemType::Float64) {
    auto* v = static_cast<double*>(values);
    for (uint64_t i = 0; i < f.count(); ++i) v[i] = std::nextafter(v[i], HUGE_VAL);
  } else if (f.elem_type == ElemType::Float32) {
    auto* v = static_cast<float*>(values);
    for (uint64_t i = 0; i < f.count(); ++i) v[i] = std::nextafter(v[i], HUGE_VALF);
  }
}

bool is_real(const FieldInfo& f) {
  return f.elem_type == ElemType::Float64 || f.elem_type == ElemType::Float32;
}

}  // namespace

std::vector<const FieldInfo*> set_const_outputs(const Batch& b) {
  // a scratch model and data, freed however this ends
  struct Scratch {
    mjModel* m = nullptr;
    mjData* d = nullptr;
    ~Scratch() {
      if (d) mj_deleteData(d);
      if (m) mj_deleteModel(m);
    }
  } s;
  auto make = [&] {
    s.m = mj_copyModel(nullptr, b.template_model);
    s.d = mj_makeData(s.m);
  };
  guarded(make);

  std::vector<const FieldInfo*> candidates;
  std::vector<std::vector<uint8_t>> nudged;
  for (const FieldInfo* f : b.set_const_fields) {
    if (!is_real(*f) || !f->count()) continue;
    uint8_t* values = static_cast<uint8_t*>(f->in(s.m));
    nudge(*f, values);
    candidates.push_back(f);
    nudged.emplace_back(values, values + f->bytes());
  }
  auto run = [&] { mj_setConst(s.m, s.d); };
  guarded(run);

  std::vector<const FieldInfo*> written;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (std::memcmp(candidates[i]->in(s.m), nudged[i].data(), nudged[i].size()) != 0) {
      written.push_back(candidates[i]);
    }
  }
  return written;
}

}  // namespace simloom
