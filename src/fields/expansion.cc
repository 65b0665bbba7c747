// Model-field expansions: per-simulation values of mjModel and mjOption fields,
// applied to the worker's model copy before every physics call.
#include <cstring>
#include <stdexcept>

#include "trap/trap.h"
#include "fields/field_store.h"
#include "fields/fields.h"
#include "fields/validate.h"

namespace simloom {

namespace {

// asset data is refused unless asked for, and asking is for hfield_data only:
// the rest has structure compiled from it once (convex hulls, bounding
// volumes, textures uploaded to the renderer) that per-simulation values
// would contradict
void check_asset_request(const FieldInfo& f, bool asset) {
  if (asset && !is_per_sim_asset(f.name)) {
    throw std::invalid_argument(
        std::string(f.name) +
        " cannot be expanded with asset=True: only hfield_data can, as collisions and rays "
        "read it as it is, while other asset data has structure compiled from it (convex "
        "hulls, bounding volumes, textures uploaded once)");
  }
  if (!asset && f.is_asset) throw std::invalid_argument(std::string(f.name) + " is asset data");
}

}  // namespace

// every step that can fail runs before the first change is kept, so a failed
// expand (bad_alloc included) leaves the record list and the expanded set as
// they were, each naming the same fields
Expansion& FieldStore::add_expansion(FieldHost& b, const FieldInfo& f, bool float32) {
  auto rec = std::make_unique<Expansion>();
  init_rows(*rec, f, b.num_sims(), float32);
  const void* seed = f.in(b.template_model());
  for (int32_t s = 0; s < b.num_sims(); ++s) copy_to_row(f, float32, seed, rec->row(s));
  std::unique_ptr<ExpansionCheck> check;
  if (f.elem_type == ElemType::Int32) {
    // the compiled values are valid: a row is checked once it differs from them
    rec->checked = make_rows(*rec, b.num_sims());
    std::memcpy(rec->checked.get(), rec->values.get(), rec->row_bytes * uint64_t(b.num_sims()));
    if (!check_) check = make_expansion_check(b.template_model());
  }
  b.ensure_worker_models();
  expansions_.reserve_one();
  expanded_.insert(&f);

  if (check) check_ = std::move(check);
  Expansion& e = expansions_.add(std::move(rec));
  if (std::strcmp(f.name, "enableflags") == 0) enableflags_ = &e;
  return e;
}

const Expansion& FieldStore::expand(FieldHost& b, const FieldInfo& f, bool float32, bool asset) {
  check_asset_request(f, asset);
  if (const Expansion* rec = expansions_.find(f)) {
    if (rec->float32 != float32) throw std::invalid_argument(already_bound(f));
    return *rec;
  }
  return add_expansion(b, f, float32);
}

// the saved rows go to the caller's side only: the next call checks them
void FieldStore::restore_expansion(FieldHost& b, const FieldInfo& f, bool float32,
                                   const uint8_t* saved, uint64_t bytes) {
  check_dtype(f, float32);
  const Expansion& e = expand(b, f, float32, f.is_asset);
  if (bytes != e.row_bytes * uint64_t(b.num_sims())) throw std::invalid_argument(wrong_size(f));
  if (bytes) std::memcpy(e.values.get(), saved, bytes);
}

}  // namespace simloom
