#include "fields/validate.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "batch/trap.h"
#include "registry/mujoco_exports.h"

namespace simloom {

namespace {

// integer fields that hold an enum value: one of the enum's first `count`
// entries. MuJoCo's check sees only some of them (jnt_type, sensor_type)
struct EnumRule {
  const char* field;
  int count;
  const char* type;
};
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

const FieldInfo* find_int_field(const Batch& b, const char* name) {
  auto it = b.model_fields.find(name);
  if (it == b.model_fields.end() || it->second.elem_type != ElemType::Int32) return nullptr;
  return &it->second;
}

bool is_expanded(const Batch& b, const FieldInfo* f) {
  return f && b.expanded_fields.count(f) != 0;
}

const int* ints_in(const FieldInfo& f, const mjModel* m) {
  return static_cast<const int*>(f.in(m));
}

std::string element_name(const FieldInfo& f, uint64_t i) {
  if (f.ndim == 0) return f.name;
  std::string s = std::string(f.name) + "[" + std::to_string(i / uint64_t(f.cols));
  if (f.ndim == 2) s += ", " + std::to_string(i % uint64_t(f.cols));
  return s + "]";
}

[[noreturn]] void refuse(int32_t sim, const FieldInfo& f, uint64_t i, int value,
                         const std::string& why) {
  throw std::invalid_argument("sim " + std::to_string(sim) + ": expanded " + element_name(f, i) +
                              " is " + std::to_string(value) + ", " + why);
}

std::string range_text(int64_t lo, int64_t hi) {
  return "outside [" + std::to_string(lo) + ", " + std::to_string(hi) + ")";
}

void check_range(int32_t sim, const FieldInfo& f, uint64_t i, int value, int64_t lo,
                 int64_t hi) {
  if (value < lo || value >= hi) refuse(sim, f, i, value, range_text(lo, hi));
}

void check_enums(const Batch& b, const mjModel* m, int32_t sim) {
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

void check_ids(const Batch& b, const mjModel* m, int32_t sim) {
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

void check_transmissions(const Batch& b, const mjModel* m, int32_t sim) {
  const FieldInfo* id = find_int_field(b, "actuator_trnid");
  const FieldInfo* type = find_int_field(b, "actuator_trntype");
  if (!id || !type || !(is_expanded(b, id) || is_expanded(b, type))) return;
  const int* ids = ints_in(*id, m);
  const int* compiled = ints_in(*id, b.template_model);
  const int* types = ints_in(*type, m);
  for (uint64_t a = 0; a < uint64_t(m->nu); ++a) {
    const mjtSize n = transmission_targets(m, types[a]);
    for (uint64_t j = 2 * a; j < 2 * a + 2; ++j) {
      if (n < 0 && ids[j] != compiled[j]) {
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

void check_geom_data(const Batch& b, const mjModel* m, int32_t sim) {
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

void check_sensors(const Batch& b, const mjModel* m, int32_t sim) {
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

void check_fixed(const Batch& b, const mjModel* m, int32_t sim) {
  for (const char* name : kFixedFields) {
    const FieldInfo* f = find_int_field(b, name);
    if (!is_expanded(b, f)) continue;
    const int* v = ints_in(*f, m);
    const int* compiled = ints_in(*f, b.template_model);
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

void apply_integers(const ExpansionCheck& c, int32_t sim, mjModel* m) {
  for (const auto& s : c.snapshots) std::memcpy(s.expansion->field->in(m), s.expansion->row(sim), s.expansion->row_bytes);
}

void restore_integers(const Batch& b, const ExpansionCheck& c, mjModel* m) {
  for (const auto& s : c.snapshots) {
    const FieldInfo& f = *s.expansion->field;
    std::memcpy(f.in(m), f.in(b.template_model), f.bytes());
  }
}

// MuJoCo names the field it rejects, not the element, and for a count it names
// the address: find the first changed element that it rejects on its own
[[noreturn]] void locate_rejected(const Batch& b, const ExpansionCheck& c, int32_t sim,
                                  const std::string& verdict) {
  mjModel* m = c.scratch;
  restore_integers(b, c, m);
  for (const auto& s : c.snapshots) {
    const FieldInfo& f = *s.expansion->field;
    const int* row = reinterpret_cast<const int*>(s.expansion->row(sim));
    int* values = static_cast<int*>(f.in(m));
    for (uint64_t i = 0, n = f.count(); i < n; ++i) {
      const int compiled = values[i];
      if (row[i] == compiled) continue;
      values[i] = row[i];
      const char* alone = mujoco_verdict(m);
      values[i] = compiled;
      if (alone) refuse(sim, f, i, row[i], std::string("which MuJoCo rejects: ") + alone);
    }
  }
  throw std::invalid_argument("sim " + std::to_string(sim) +
                              ": expanded integer fields that MuJoCo rejects together: " + verdict);
}

void validate_simulation(const Batch& b, const ExpansionCheck& c, int32_t sim) {
  mjModel* m = c.scratch;
  apply_integers(c, sim, m);
  check_enums(b, m, sim);
  check_ids(b, m, sim);
  check_transmissions(b, m, sim);
  check_geom_data(b, m, sim);
  check_sensors(b, m, sim);
  check_fixed(b, m, sim);
  if (!c.mujoco_check) return;
  if (const char* verdict = mujoco_verdict(m)) locate_rejected(b, c, sim, verdict);
}

// the integer expansions made since the last check; their snapshots start at
// the compiled values, which are valid, so every write since is checked
void track_new_expansions(Batch& b, ExpansionCheck& c, size_t& seen) {
  for (; seen < b.expansions.size(); ++seen) {
    const Expansion& e = *b.expansions[seen];
    if (e.field->elem_type != ElemType::Int32) continue;
    if (!c.scratch) {
      auto copy = [&] { c.scratch = mj_copyModel(nullptr, b.template_model); };
      guarded(copy);
      if (!c.scratch) throw std::bad_alloc();
      c.mujoco_check = mujoco_verdict(b.template_model) == nullptr;
    }
    ExpansionCheck::Snapshot s{&e, std::unique_ptr<uint8_t[]>(new uint8_t[e.row_bytes * uint64_t(b.num_sims)])};
    const void* compiled = e.field->in(b.template_model);
    for (int32_t sim = 0; sim < b.num_sims; ++sim) {
      std::memcpy(s.rows.get() + e.row_bytes * uint64_t(sim), compiled, e.row_bytes);
    }
    c.snapshots.push_back(std::move(s));
  }
}

bool row_changed(const ExpansionCheck& c, int32_t sim) {
  for (const auto& s : c.snapshots) {
    const uint64_t n = s.expansion->row_bytes;
    if (std::memcmp(s.expansion->row(sim), s.rows.get() + n * uint64_t(sim), n) != 0) return true;
  }
  return false;
}

bool any_row_changed(const Batch& b, const ExpansionCheck& c) {
  for (const auto& s : c.snapshots) {
    const uint64_t n = s.expansion->row_bytes * uint64_t(b.num_sims);
    if (std::memcmp(s.expansion->values.get(), s.rows.get(), n) != 0) return true;
  }
  return false;
}

void keep_snapshot(ExpansionCheck& c, int32_t sim) {
  for (auto& s : c.snapshots) {
    const uint64_t n = s.expansion->row_bytes;
    std::memcpy(s.rows.get() + n * uint64_t(sim), s.expansion->row(sim), n);
  }
}

}  // namespace

ExpansionCheck::~ExpansionCheck() {
  if (scratch) mj_deleteModel(scratch);
}

void check_expanded_fields(Batch& b, const Selection& selection) {
  if (b.expansions.size() == b.checked_expansions) {
    if (!b.expansion_check || b.expansion_check->snapshots.empty()) return;
  }
  if (!b.expansion_check) b.expansion_check = std::make_unique<ExpansionCheck>();
  ExpansionCheck& c = *b.expansion_check;
  track_new_expansions(b, c, b.checked_expansions);
  if (c.snapshots.empty()) return;

  // nothing written since the last check: one memcmp per field over all rows
  if (!any_row_changed(b, c)) return;
  const int32_t count = selection.count(b.num_sims);
  const int32_t* list = selection.list();
  for (int32_t k = 0; k < count; ++k) {
    const int32_t sim = list ? list[k] : k;
    if (!row_changed(c, sim)) continue;
    validate_simulation(b, c, sim);
    keep_snapshot(c, sim);
  }
}

}  // namespace simloom
