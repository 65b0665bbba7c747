#include "fields/validate.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fields/index_rules.h"
#include "fields/model_structure.h"
#include "registry/mujoco_exports.h"
#include "trap/trap.h"

namespace simloom {

namespace {

// integer fields that hold an enum value: one of the enum's first `count`
// entries. MuJoCo's check sees only some of them (jnt_type, sensor_type)
struct EnumRule {
  const char* field;
  int count;
  const char* type;
};
// Each count is an exclusive bound, written as the last accepted enumerator plus one or as the
// enum's own size: mjJNT_HINGE is 3, so jnt_type accepts 0 to 3. An enumerator past the one named
// here is refused until its entry is raised.
constexpr EnumRule kEnumRules[] = {
  {"geom_type", mjNGEOMTYPES, "mjtGeom"},
  {"site_type", mjNGEOMTYPES, "mjtGeom"},
  {"jnt_type", mjJNT_HINGE + 1, "mjtJoint"},
  {"actuator_trntype", mjTRN_SO3 + 1, "mjtTrn"},
  {"actuator_dyntype", mjDYN_USER + 1, "mjtDyn"},
  {"actuator_gaintype", mjGAIN_USER + 1, "mjtGain"},
  {"actuator_biastype", mjBIAS_USER + 1, "mjtBias"},
  {"eq_type", mjEQ_DISTANCE + 1, "mjtEq"},
  {"eq_objtype", mjNOBJECT, "mjtObj"},
  {"sensor_type", mjSENS_USER + 1, "mjtSensor"},
  {"sensor_datatype", mjDATATYPE_QUATERNION + 1, "mjtDataType"},
  {"sensor_needstage", mjSTAGE_ACC + 1, "mjtStage"},
  {"sensor_objtype", mjNOBJECT, "mjtObj"},
  {"sensor_reftype", mjNOBJECT, "mjtObj"},
  {"wrap_type", mjWRAP_CYLINDER + 1, "mjtWrap"},
  {"cam_mode", mjCAMLIGHT_TARGETBODYCOM + 1, "mjtCamLight"},
  {"light_mode", mjCAMLIGHT_TARGETBODYCOM + 1, "mjtCamLight"},
  {"light_type", mjLIGHT_IMAGE + 1, "mjtLightType"},
  {"integrator", mjINT_DISCRETE + 1, "mjtIntegrator"},
  {"cone", mjCONE_ELLIPTIC + 1, "mjtCone"},
  {"solver", mjSOL_NEWTON + 1, "mjtSolver"},
  {"jacobian", mjJAC_AUTO + 1, "mjtJacobian"},
};

// integer fields that hold the id of one of `size` elements, -1 for none,
// which MuJoCo's check does not see
struct IdRule {
  const char* field;
  mjtSize mjModel::*size;
};
constexpr IdRule kIdRules[] = {
  {"jnt_actuatorid", &mjModel::nu},
  {"tendon_actuatorid", &mjModel::nu},
  {"light_texid", &mjModel::ntex},
  {"mat_texid", &mjModel::ntex},
  {"geom_plugin", &mjModel::nplugin},
};

// structure MuJoCo derives when it compiles the model (sparsity patterns,
// kinematic trees, maps, history buffers): no simulation can differ from it
const char* const kFixedFields[] = {
  "M_rownnz", "M_rowadr", "M_colind", "mapM2M", "D_rownnz", "D_rowadr", "D_diag", "D_colind",
  "mapM2D", "mapD2M", "B_rownnz", "B_rowadr", "B_colind", "ten_J_rownnz", "ten_J_rowadr",
  "ten_J_colind", "names_map", "bvh_child", "bvh_nodeid", "bvh_depth", "body_treeid",
  "dof_treeid", "dof_simplenum", "tendon_treenum", "tree_sleep_policy", "actuator_history",
  "actuator_historyadr", "sensor_history", "sensor_historyadr",
};

// what the rules look at: a Batch's expanded fields against its compiled
// template, or every field of a model that nothing vouches for (no compiled
// reference: a snapshot's template)
struct RuleScope {
  const FieldTable& fields;
  const FieldStore* expanded;  // null: every field
  const mjModel* compiled;   // null: no reference to keep
  int32_t sim;               // -1: the model itself
};

// what a check of expanded rows reads: the rows and the compiled template they start from
struct Expanded {
  const FieldStore& fields;
  const mjModel* template_model;
  const FieldTable& model_fields;
  int32_t num_sims;
};

RuleScope batch_scope(const Expanded& b, int32_t sim) {
  return RuleScope{b.model_fields, &b.fields, b.template_model, sim};
}

const FieldInfo* find_int_field(const RuleScope& b, const char* name) {
  auto it = b.fields.find(name);
  if (it == b.fields.end() || it->second.elem_type != ElemType::Int32) return nullptr;
  return &it->second;
}

bool is_expanded(const RuleScope& b, const FieldInfo* f) {
  return f && (!b.expanded || b.expanded->is_expanded(f));
}

const int* ints_in(const FieldInfo& f, const mjModel* m) {
  return static_cast<const int*>(f.in(m));
}

// Turns a flat index into row and column: in a two-dimensional field with 2 columns, i = 5 gives
// name[2, 1]. A scalar has no index and keeps its bare name.
std::string element_name(const FieldInfo& f, uint64_t i) {
  if (f.ndim == 0) return f.name;
  std::string s = std::string(f.name) + "[" + std::to_string(i / uint64_t(f.cols));
  if (f.ndim == 2) s += ", " + std::to_string(i % uint64_t(f.cols));
  return s + "]";
}

[[noreturn]] void refuse(int32_t sim, const FieldInfo& f, uint64_t i, int value,
                         const std::string& why) {
  const std::string whose = sim < 0 ? "" : "sim " + std::to_string(sim) + ": expanded ";
  throw std::invalid_argument(whose + element_name(f, i) + " is " + std::to_string(value) + ", " +
                              why);
}

std::string range_text(int64_t lo, int64_t hi) {
  return "outside [" + std::to_string(lo) + ", " + std::to_string(hi) + ")";
}

void check_range(int32_t sim, const FieldInfo& f, uint64_t i, int value, int64_t lo,
                 int64_t hi) {
  if (value < lo || value >= hi) refuse(sim, f, i, value, range_text(lo, hi));
}

void check_enums(const RuleScope& b, const mjModel* m) {
  const int32_t sim = b.sim;
  for (const EnumRule& r : kEnumRules) {
    const FieldInfo* f = find_int_field(b, r.field);
    if (!is_expanded(b, f)) continue;
    const int* v = ints_in(*f, m);
    for (uint64_t i = 0, n = f->count(); i < n; ++i) {
      if (v[i] < 0 || v[i] >= r.count) {
        refuse(sim, *f, i, v[i],
               std::string("not an ") + r.type + " (0 to " + std::to_string(r.count - 1) + ")");
      }
    }
  }
}

void check_ids(const RuleScope& b, const mjModel* m) {
  const int32_t sim = b.sim;
  for (const IdRule& r : kIdRules) {
    const FieldInfo* f = find_int_field(b, r.field);
    if (!is_expanded(b, f)) continue;
    const int* v = ints_in(*f, m);
    for (uint64_t i = 0, n = f->count(); i < n; ++i) check_range(sim, *f, i, v[i], -1, m->*r.size);
  }
}

// the ids a transmission of this type points at; -1 where this check does not
// know their meaning, and then the ids must stay as compiled
mjtSize transmission_targets(const mjModel* m, int type) {
  switch (type) {
    case mjTRN_JOINT:
    case mjTRN_JOINTINPARENT: return m->njnt;
    case mjTRN_SLIDERCRANK:
    case mjTRN_SITE: return m->nsite;
    case mjTRN_TENDON: return m->ntendon;
    case mjTRN_BODY: return m->nbody;
    default: return -1;
  }
}

void check_transmissions(const RuleScope& b, const mjModel* m) {
  const int32_t sim = b.sim;
  const FieldInfo* id = find_int_field(b, "actuator_trnid");
  const FieldInfo* type = find_int_field(b, "actuator_trntype");
  if (!id || !type || !(is_expanded(b, id) || is_expanded(b, type))) return;
  const int* ids = ints_in(*id, m);
  const int* compiled = b.compiled ? ints_in(*id, b.compiled) : nullptr;
  const int* types = ints_in(*type, m);
  for (uint64_t a = 0; a < uint64_t(m->nu); ++a) {
    const mjtSize n = transmission_targets(m, types[a]);
    for (uint64_t j = 2 * a; j < 2 * a + 2; ++j) {
      if (n < 0 && compiled && ids[j] != compiled[j]) {
        refuse(sim, *id, j, ids[j], "but must keep the compiled value for this transmission");
      }
    }
    if (n < 0) continue;
    check_range(sim, *id, 2 * a, ids[2 * a], 0, n);
    // the second id is a site for these two, unused by the others
    if (types[a] == mjTRN_SLIDERCRANK) check_range(sim, *id, 2 * a + 1, ids[2 * a + 1], 0, m->nsite);
    if (types[a] == mjTRN_SITE) check_range(sim, *id, 2 * a + 1, ids[2 * a + 1], -1, m->nsite);
  }
}

void check_geom_data(const RuleScope& b, const mjModel* m) {
  const int32_t sim = b.sim;
  const FieldInfo* id = find_int_field(b, "geom_dataid");
  const FieldInfo* type = find_int_field(b, "geom_type");
  if (!id || !type || !(is_expanded(b, id) || is_expanded(b, type))) return;
  const int* ids = ints_in(*id, m);
  const int* types = ints_in(*type, m);
  for (uint64_t g = 0; g < uint64_t(m->ngeom); ++g) {
    if (types[g] == mjGEOM_HFIELD) check_range(sim, *id, g, ids[g], 0, m->nhfield);
    if (types[g] == mjGEOM_MESH) check_range(sim, *id, g, ids[g], 0, m->nmesh);
    if (types[g] == mjGEOM_SDF) check_range(sim, *id, g, ids[g], -1, m->nmesh);
  }
}

// The 0 for other types makes the caller's range [-1, 0), which leaves -1 as their only accepted
// id.
mjtSize frame_objects(const mjModel* m, int type) {
  switch (type) {
    case mjOBJ_BODY:
    case mjOBJ_XBODY: return m->nbody;
    case mjOBJ_GEOM: return m->ngeom;
    case mjOBJ_SITE: return m->nsite;
    case mjOBJ_CAMERA: return m->ncam;
    default: return 0;
  }
}

void check_sensors(const RuleScope& b, const mjModel* m) {
  const int32_t sim = b.sim;
  const FieldInfo* ref = find_int_field(b, "sensor_refid");
  const FieldInfo* reftype = find_int_field(b, "sensor_reftype");
  if (ref && reftype && (is_expanded(b, ref) || is_expanded(b, reftype))) {
    const int* ids = ints_in(*ref, m);
    const int* types = ints_in(*reftype, m);
    for (uint64_t s = 0; s < uint64_t(m->nsensor); ++s) {
      if (types[s] != mjOBJ_UNKNOWN) check_range(sim, *ref, s, ids[s], -1, frame_objects(m, types[s]));
    }
  }
  const FieldInfo* dim = find_int_field(b, "sensor_dim");
  const FieldInfo* adr = find_int_field(b, "sensor_adr");
  if (dim && adr && (is_expanded(b, dim) || is_expanded(b, adr))) {
    const int* dims = ints_in(*dim, m);
    const int* adrs = ints_in(*adr, m);
    for (uint64_t s = 0; s < uint64_t(m->nsensor); ++s) {
      check_range(sim, *dim, s, dims[s], 0, int64_t(m->nsensordata) - adrs[s] + 1);
    }
  }
}

void check_fixed(const RuleScope& b, const mjModel* m) {
  const int32_t sim = b.sim;
  for (const char* name : kFixedFields) {
    const FieldInfo* f = find_int_field(b, name);
    if (!is_expanded(b, f)) continue;
    const int* v = ints_in(*f, m);
    const int* compiled = ints_in(*f, b.compiled);
    for (uint64_t i = 0, n = f->count(); i < n; ++i) {
      if (v[i] != compiled[i]) {
        refuse(sim, *f, i, v[i],
               "but must keep the compiled value " + std::to_string(compiled[i]) +
                   ": MuJoCo derives it from the model's structure");
      }
    }
  }
}

// some values make MuJoCo's check raise an error instead of returning one
const char* mujoco_verdict(const mjModel* m) {
  struct Args {
    const mjModel* m;
    ValidateReferences check;  // resolved at import (registry/mujoco_exports.h)
    const char* text;
  } args{m, mujoco_validate_references(), nullptr};
  if (!args.check) throw std::runtime_error(missing_export_text("mj_validateReferences"));
  auto run = [](void* p) {
    Args* a = static_cast<Args*>(p);
    a->text = a->check(a->m);
  };
  if (!run_trapped(run, &args)) return trap_message();
  return args.text;
}

// the caller's rows are read here once, into the scratch model: everything
// after reads that copy, since the caller's array may change meanwhile
void capture_integers(const Expanded& b, int32_t sim, mjModel* m) {
  for (const auto& e : b.fields.expansions()) {
    if (e->is_checked()) std::memcpy(e->field->in(m), e->row(sim), e->row_bytes);
  }
}

void keep_checked(const Expanded& b, int32_t sim, const mjModel* m) {
  for (const auto& e : b.fields.expansions()) {
    if (e->is_checked()) std::memcpy(e->checked_row(sim), e->field->in(m), e->row_bytes);
  }
}

// MuJoCo names the field it rejects, not the element, and for a count it names
// the address: find the first changed element that it rejects on its own
[[noreturn]] void locate_rejected(const Expanded& b, const ExpansionCheck& c, int32_t sim,
                                  const std::string& verdict) {
  mjModel* m = c.scratch;
  std::vector<std::vector<int>> captured;
  // Saves the rejected values and puts the template's back, so that each trial below starts from a
  // model MuJoCo accepts.
  for (const auto& e : b.fields.expansions()) {
    if (!e->is_checked()) continue;
    const int* v = ints_in(*e->field, m);
    captured.emplace_back(v, v + e->field->count());
    std::memcpy(e->field->in(m), e->field->in(b.template_model), e->row_bytes);
  }
  size_t k = 0;
  for (const auto& e : b.fields.expansions()) {
    if (!e->is_checked()) continue;
    const FieldInfo& f = *e->field;
    // k advances under the same is_checked filter as the loop above, which keeps each captured row
    // paired with its expansion.
    const std::vector<int>& row = captured[k++];
    int* values = static_cast<int*>(f.in(m));
    for (uint64_t i = 0, n = f.count(); i < n; ++i) {
      const int compiled = values[i];
      if (row[i] == compiled) continue;
      values[i] = row[i];
      const char* alone = mujoco_verdict(m);
      // Restored before the next trial so that changes do not add up: if elements 2 and 7 changed,
      // 2 is tried alone, then 7 alone. Each trial is a full MuJoCo check, paid only after a
      // rejection.
      values[i] = compiled;
      if (alone) refuse(sim, f, i, row[i], std::string("which MuJoCo rejects: ") + alone);
    }
  }
  // Reached when each changed value passes alone and only the combination fails, so no single
  // element can be named.
  throw std::invalid_argument("sim " + std::to_string(sim) +
                              ": expanded integer fields that MuJoCo rejects together: " + verdict);
}

// the rules that hold for any model, whoever made its integers
void check_rules(const RuleScope& scope, const mjModel* m) {
  check_enums(scope, m);
  check_ids(scope, m);
  check_transmissions(scope, m);
  check_geom_data(scope, m);
  check_sensors(scope, m);
}

// the index rules read the whole model: run for a simulation whose changed rows
// hold a field they read, named as an expanded field of that simulation
void check_changed_indices(const Expanded& b, int32_t sim, const mjModel* m) {
  bool reads = false;
  for (const auto& e : b.fields.expansions()) {
    reads = reads || (e->is_checked() && is_index_field(e->field->name) &&
                      std::memcmp(e->row(sim), e->field->in(b.template_model), e->row_bytes) != 0);
  }
  if (!reads) return;
  try {
    check_index_ranges(m);
    check_derived_indices(m);
    check_model_structure(m);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("sim " + std::to_string(sim) + ": expanded " + e.what());
  }
}

void validate_simulation(const Expanded& b, const ExpansionCheck& c, int32_t sim) {
  mjModel* m = c.scratch;
  capture_integers(b, sim, m);
  const RuleScope scope = batch_scope(b, sim);
  check_rules(scope, m);
  check_fixed(scope, m);
  if (c.mujoco_check) {
    if (const char* verdict = mujoco_verdict(m)) locate_rejected(b, c, sim, verdict);
  }
  // after MuJoCo's check, whose texts name what it sees; these see the rest
  check_changed_indices(b, sim, m);
  keep_checked(b, sim, m);
}

bool row_changed(const Expanded& b, int32_t sim) {
  for (const auto& e : b.fields.expansions()) {
    if (e->is_checked() && std::memcmp(e->row(sim), e->checked_row(sim), e->row_bytes) != 0) {
      return true;
    }
  }
  return false;
}

bool any_row_changed(const Expanded& b) {
  for (const auto& e : b.fields.expansions()) {
    if (!e->is_checked()) continue;
    const uint64_t n = e->row_bytes * uint64_t(b.num_sims);
    if (std::memcmp(e->values.get(), e->checked.get(), n) != 0) return true;
  }
  return false;
}

}  // namespace

void check_model_integers(const mjModel* m) {
  check_model_sizes_fit(m);
  const FieldTable fields = build_model_field_table(m);
  check_rules(RuleScope{fields, nullptr, nullptr, -1}, m);
  check_index_ranges(m);
  check_derived_indices(m);
  check_model_structure(m);
  if (const char* verdict = mujoco_verdict(m)) {
    throw std::invalid_argument(std::string("MuJoCo rejects the model: ") + verdict);
  }
}

ExpansionCheck::~ExpansionCheck() {
  if (scratch) mj_deleteModel(scratch);
}

std::unique_ptr<ExpansionCheck> make_expansion_check(const mjModel* template_model) {
  auto c = std::make_unique<ExpansionCheck>();
  auto copy = [&] { c->scratch = mj_copyModel(nullptr, template_model); };
  guarded(copy);
  if (!c->scratch) throw std::bad_alloc();
  c->mujoco_check = mujoco_verdict(template_model) == nullptr;
  return c;
}

void check_expansions(const FieldHost& host, const FieldStore& store, ExpansionCheck& c,
                      const int32_t* list, int32_t count) {
  const Expanded b{store, host.template_model(), host.model_fields(), host.num_sims()};
  // nothing written since the last check: one memcmp per field over all rows
  if (!any_row_changed(b)) return;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t sim = list ? list[k] : k;
    if (row_changed(b, sim)) validate_simulation(b, c, sim);
  }
}

}  // namespace simloom
