// Model-field expansions: per-simulation values of mjModel and mjOption fields,
// applied to the worker's model copy before every physics call.
#include <cstring>
#include <stdexcept>

#include "batch/trap.h"
#include "fields/fields.h"

namespace simloom {

namespace {

// one model copy per worker, all or none
void make_worker_models(Batch& b) {
  std::vector<mjModel*> models;
  try {
    models.reserve(b.nworkers());
    for (int32_t w = 0; w < b.nworkers(); ++w) {
      mjModel* m = nullptr;
      auto copy = [&] { m = mj_copyModel(nullptr, b.template_model); };
      guarded(copy);
      if (!m) throw std::bad_alloc();
      models.push_back(m);
    }
  } catch (...) {
    for (mjModel* m : models) mj_deleteModel(m);
    throw;
  }
  b.worker_models = std::move(models);
}

}  // namespace

Expansion& make_expansion(Batch& b, const FieldInfo& f, bool float32) {
  if (f.is_asset) throw std::invalid_argument(std::string(f.name) + " is asset data");
  b.expansions.reserve(b.expansions.size() + 1);
  std::unique_ptr<Expansion> rec = make_field_record(f, b.num_sims, float32, false);
  const void* seed = f.in(b.template_model);
  for (int32_t s = 0; s < b.num_sims; ++s) copy_to_row(f, float32, seed, rec->row(s));
  if (b.worker_models.empty()) make_worker_models(b);

  b.expansions.push_back(std::move(rec));
  Expansion& e = *b.expansions.back();
  b.expanded_fields.insert(&f);
  if (std::strcmp(f.name, "enableflags") == 0) b.enableflags_expansion = &e;
  return e;
}

const Expansion& expand_field(Batch& b, const FieldInfo& f, bool float32) {
  for (const auto& rec : b.expansions) {
    if (rec->field != &f) continue;
    if (rec->float32 != float32) {
      throw std::invalid_argument(std::string(f.name) + " is already bound with another dtype");
    }
    return *rec;
  }
  return make_expansion(b, f, float32);
}

}  // namespace simloom
