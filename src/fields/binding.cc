// Field bindings: views into the state rows for mjtNum state components, and
// copies kept in step with the simulations for everything else.
#include <cstring>
#include <stdexcept>

#include "trap/trap.h"
#include "fields/fields.h"

namespace simloom {

namespace {

// mjSTATE_INTEGRATION components in ascending bit order, as mjtState lists them
struct StateComponent {
  const char* name;
  // A single mjtState flag; make_view's offset arithmetic relies on exactly one bit being set.
  int bit;
};
constexpr StateComponent kStateComponents[] = {
  {"time", mjSTATE_TIME},
  {"qpos", mjSTATE_QPOS},
  {"qvel", mjSTATE_QVEL},
  {"act", mjSTATE_ACT},
  {"history", mjSTATE_HISTORY},
  {"qacc_warmstart", mjSTATE_WARMSTART},
  {"ctrl", mjSTATE_CTRL},
  {"qfrc_applied", mjSTATE_QFRC_APPLIED},
  {"xfrc_applied", mjSTATE_XFRC_APPLIED},
  {"eq_active", mjSTATE_EQ_ACTIVE},
  {"mocap_pos", mjSTATE_MOCAP_POS},
  {"mocap_quat", mjSTATE_MOCAP_QUAT},
  {"userdata", mjSTATE_USERDATA},
  {"plugin_state", mjSTATE_PLUGIN},
};

// Returns 0 for a name that is not a state component, which no real flag can equal.
int state_bit(const char* name) {
  for (const StateComponent& c : kStateComponents) {
    if (std::strcmp(c.name, name) == 0) return c.bit;
  }
  return 0;
}

std::unique_ptr<Binding> make_view(const FieldHost& b, const FieldInfo& f, int bit) {
  auto rec = std::make_unique<Binding>();
  rec->field = &f;
  int offset = 0, size = 0;
  auto sizes = [&] {
    // bit - 1 sets every lower bit, so this is the total size of the components stored before this
    // one. For qvel, the third flag, the mask covers time and qpos, and the offset is 1 + nq.
    offset = mj_stateSize(b.template_model(), (bit - 1) & mjSTATE_INTEGRATION);
    size = mj_stateSize(b.template_model(), bit);
  };
  guarded(sizes);
  rec->state_offset = offset;
  // A view of the wrong length would reach into the neighbouring component, so a mismatch is
  // refused before the binding is recorded.
  if (uint64_t(size) != f.count()) {
    throw std::runtime_error(std::string(f.name) + " does not match its state component");
  }
  return rec;
}

// an input copy starts from each simulation's stored state and warnings
void seed_input_copy(const FieldHost& b, const Binding& rec) {
  mjData* d = b.idle_data();
  auto seed = [&] {
    for (int32_t s = 0; s < b.num_sims(); ++s) {
      b.load_stored(s, d);
      copy_out(rec, s, d);
    }
  };
  guarded(seed);
}

// the mjData fields that only mj_rnePostConstraint writes
bool is_post_constraint(const char* name) {
  for (const char* n : {"cacc", "cfrc_int", "cfrc_ext"}) {
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

}  // namespace

// The type matters as well as the name: eq_active is a state component, but MuJoCo holds it as
// bytes in mjData, so it gets a copy instead of a view into mjtNum rows.
bool binds_as_view(const FieldInfo& f) {
  return state_bit(f.name) != 0 && f.elem_type == ElemType::Float64;
}

// True only when a float64 field is to be bound as float32. No name, or the field's own type,
// gives false; any other type throws.
bool resolve_dtype(const FieldInfo& f, const char* name) {
  if (!name) return false;
  if (std::strcmp(name, dtype_name(f.elem_type)) == 0) return false;
  if (std::strcmp(name, "float32") == 0 && f.elem_type == ElemType::Float64) return true;
  throw std::invalid_argument(std::string(f.name) + " cannot be " + name);
}

const Binding& FieldStore::bind(FieldHost& b, const FieldInfo& f, bool float32) {
  // Binding a field again returns the existing record, but only with the same precision, since one
  // record serves all its users.
  if (const Binding* rec = bindings_.find(f)) {
    if (rec->float32 != float32) throw std::invalid_argument(already_bound(f));
    return *rec;
  }
  bindings_.reserve_one();
  // State rows hold mjtNum, so a float32 request for a state component falls through to a copy.
  if (!float32 && binds_as_view(f)) return bindings_.add(make_view(b, f, state_bit(f.name)));
  // seeded before it is listed, so a failed bind records nothing
  auto rec = std::make_unique<Binding>();
  init_rows(*rec, f, b.num_sims(), float32);
  if (f.is_input) rec->last_written = make_rows(*rec, b.num_sims());
  rec->post_constraint = is_post_constraint(f.name);
  if (f.is_input) seed_input_copy(b, *rec);
  return bindings_.add(std::move(rec));
}

void FieldStore::restore_binding(FieldHost& b, const FieldInfo& f, bool float32,
                                 const uint8_t* saved, uint64_t bytes, const uint8_t* last) {
  check_dtype(f, float32);
  const Binding& rec = bind(b, f, float32);
  // A view has no values of its own to restore: they live in the state rows, so only an empty save
  // matches it.
  if (rec.is_view()) {
    if (bytes != 0) throw std::invalid_argument(wrong_size(f));
    return;
  }
  if (bytes != rec.row_bytes * uint64_t(b.num_sims())) throw std::invalid_argument(wrong_size(f));
  // Input copies alone carry last_written, so the save must have that second block exactly when
  // the binding does.
  if (bool(rec.last_written) != bool(last)) {
    throw std::invalid_argument(wrong_kind(f, last != nullptr));
  }
  // A field of size zero may come with null pointers, which memcpy does not allow even for zero
  // bytes.
  if (bytes) std::memcpy(rec.values.get(), saved, bytes);
  if (last && bytes) std::memcpy(rec.last_written.get(), last, bytes);
}

}  // namespace simloom
