// The model fields mj_setConst writes, found by running it on a scratch copy.
#include <cmath>
#include <cstring>

#include "trap/trap.h"
#include "fields/fields.h"

namespace simloom {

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

std::vector<const FieldInfo*> set_const_outputs(const mjModel* model,
                                                const std::vector<const FieldInfo*>& fields) {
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
    s.m = mj_copyModel(nullptr, model);
    s.d = mj_makeData(s.m);
  };
  guarded(make);

  std::vector<const FieldInfo*> candidates;
  std::vector<std::vector<uint8_t>> nudged;
  for (const FieldInfo* f : fields) {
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
