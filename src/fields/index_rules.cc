/*
 * Checks a model's integers through three entry points that fail the same way: the first mismatch
 * throws std::invalid_argument naming the field or size and its value. One compares sizes with the
 * 32-bit range, one compares addresses, counts and ids with what they point into, and one
 * recomputes addresses, counts and totals from joint types, owners and element counts. Two tables
 * of member pointers drive the plain range tests, while hand-written loops handle ids and shapes
 * that depend on another field. The range check has to pass before the derived one, which uses
 * body ids as vector indices without testing them again.
 */
#include "fields/index_rules.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <mujoco/mjxmacro.h>

namespace simloom {

namespace {

using Ints = int* mjModel::*;
using Size = mjtSize mjModel::*;

// Builds the message for one array element, where i is the position in the flat array, not always
// the object's number. A typical text is "body_jntadr[3] is 9, but 2 elements (body_jntnum) from
// there lie outside the 10 of njnt".
[[noreturn]] void refuse(const char* field, int64_t i, int64_t value, const std::string& why) {
  throw std::invalid_argument(std::string(field) + "[" + std::to_string(i) + "] is " +
                              std::to_string(value) + ", " + why);
}

// an address and the count of elements from it, in the array of `size` elements;
// with none_ok, -1 with a count of 0 stands for none
struct Span {
  // Names sit beside the member pointers so that a message can quote the field and is_index_field
  // can search by text. The pointers are bound to no model, so one constant table serves whichever
  // mjModel is passed in.
  const char* adr_name;
  Ints adr;
  const char* num_name;  // null: one element
  Ints num;
  Size objects;  // how many addresses
  const char* array;
  Size size;
  bool none_ok;
};

// Stringizing the same argument that forms the member pointer keeps the reported name and the
// field read from drifting apart. Span is filled by position, so its members and both macros must
// change order together.
#define SPAN(obj, adr, num, array, none) \
  Span{#adr, &mjModel::adr, #num, &mjModel::num, &mjModel::obj, #array, &mjModel::array, none}
// For addresses with no count array: the null num makes check_span assume one element, so only the
// start of the data is tested, not its length.
#define ONE(obj, adr, array, none) \
  Span{#adr, &mjModel::adr, nullptr, nullptr, &mjModel::obj, #array, &mjModel::array, none}

// Each row reads as owner count, address field, count field, size of the indexed array, and
// whether -1 is accepted for an owner that has nothing. Rows that end in false need a real address
// even when the count is 0.
const Span kSpans[] = {
  SPAN(nbody, body_jntadr, body_jntnum, njnt, true),
  SPAN(nbody, body_dofadr, body_dofnum, nv, true),
  SPAN(nbody, body_geomadr, body_geomnum, ngeom, true),
  SPAN(nbody, body_bvhadr, body_bvhnum, nbvh, true),
  SPAN(nmesh, mesh_vertadr, mesh_vertnum, nmeshvert, false),
  SPAN(nmesh, mesh_faceadr, mesh_facenum, nmeshface, false),
  SPAN(nmesh, mesh_normaladr, mesh_normalnum, nmeshnormal, false),
  SPAN(nmesh, mesh_texcoordadr, mesh_texcoordnum, nmeshtexcoord, true),
  SPAN(nmesh, mesh_bvhadr, mesh_bvhnum, nbvh, true),
  SPAN(nmesh, mesh_octadr, mesh_octnum, noct, true),
  SPAN(nmesh, mesh_polyadr, mesh_polynum, nmeshpoly, false),
  ONE(nmesh, mesh_graphadr, nmeshgraph, true),
  SPAN(nmeshpoly, mesh_polyvertadr, mesh_polyvertnum, nmeshpolyvert, false),
  SPAN(nmeshvert, mesh_polymapadr, mesh_polymapnum, nmeshpolymap, false),
  SPAN(nskin, skin_vertadr, skin_vertnum, nskinvert, false),
  SPAN(nskin, skin_faceadr, skin_facenum, nskinface, false),
  SPAN(nskin, skin_boneadr, skin_bonenum, nskinbone, false),
  ONE(nskin, skin_texcoordadr, nskintexvert, true),
  SPAN(nskinbone, skin_bonevertadr, skin_bonevertnum, nskinbonevert, false),
  SPAN(nflex, flex_nodeadr, flex_nodenum, nflexnode, false),
  SPAN(nflex, flex_vertadr, flex_vertnum, nflexvert, false),
  SPAN(nflex, flex_edgeadr, flex_edgenum, nflexedge, false),
  SPAN(nflex, flex_elemadr, flex_elemnum, nflexelem, false),
  SPAN(nflex, flex_evpairadr, flex_evpairnum, nflexevpair, false),
  SPAN(nflex, flex_bvhadr, flex_bvhnum, nbvh, true),
  SPAN(ntendon, tendon_adr, tendon_num, nwrap, false),
  SPAN(ntendon, ten_J_rowadr, ten_J_rownnz, nJten, false),
  SPAN(nu, actuator_ctrladr, actuator_ctrlnum, nu, false),
  SPAN(nu, actuator_outadr, actuator_outnum, nout, false),
  SPAN(nu, actuator_actadr, actuator_actnum, na, true),
  SPAN(nsensor, sensor_adr, sensor_dim, nsensordata, false),
  SPAN(nplugin, plugin_stateadr, plugin_statenum, npluginstate, false),
  SPAN(nnumeric, numeric_adr, numeric_size, nnumericdata, false),
  SPAN(ntext, text_adr, text_size, ntextdata, false),
  SPAN(ntuple, tuple_adr, tuple_size, ntupledata, false),
};

// Tests one table row for each of its objects. A zero count may sit right at the end of the array:
// with size 10, address 10 and count 0 pass, while address 10 and count 1 are refused.
void check_span(const mjModel* m, const Span& s) {
  const int* adr = m->*s.adr;
  const int* num = s.num ? m->*s.num : nullptr;
  const int64_t size = m->*s.size;
  for (mjtSize i = 0; i < m->*s.objects; ++i) {
    const int64_t n = num ? num[i] : 1;
    // Has to precede the upper bound test, which a negative count would slip through: address 12
    // with count -3 sums to 9 and would look fine in an array of 10.
    if (n < 0) refuse(s.num_name, i, n, "a negative count");
    // An address of -1 is skipped only if the count is 0 or there is no count array. With a count
    // of 2 it falls through and is refused as a negative address.
    if (adr[i] == -1 && s.none_ok && (n == 0 || !num)) continue;
    // 64-bit: an address and a count near 2^31 each must not wrap
    if (adr[i] < 0 || int64_t(adr[i]) + n > size) {
      refuse(s.adr_name, i, adr[i],
             std::string("but ") + (num ? std::to_string(n) + " elements (" + s.num_name + ")"
                                        : std::string("an element")) +
                 " from there lie outside the " + std::to_string(size) + " of " + s.array);
    }
  }
}

// an id of one of `size` objects, or -1 with none_ok
struct IdRange {
  // An id range is half-open, from 0 or -1 up to the current value of the size member, so an id
  // equal to the object count is already out.
  const char* name;
  Ints ids;
  Size rows;
  int cols;
  Size size;
  bool none_ok;
};

// Sets cols to 1, one id per object. As in the span macros, the field's name and its member
// pointer come from the same argument.
#define IDS(rows, field, size, none) \
  IdRange{#field, &mjModel::field, &mjModel::rows, 1, &mjModel::size, none}

// Rows read as number of ids, id field, number of objects the ids refer to, and whether -1 is
// accepted. The jnt_bodyid and geom_bodyid rows also protect owned, which indexes its vectors with
// those values.
const IdRange kIdRanges[] = {
  IDS(nbody, body_parentid, nbody, false), IDS(nbody, body_rootid, nbody, false),
  IDS(nbody, body_weldid, nbody, false), IDS(nbody, body_mocapid, nmocap, true),
  IDS(nbody, body_plugin, nplugin, true), IDS(njnt, jnt_bodyid, nbody, false),
  IDS(nv, dof_bodyid, nbody, false), IDS(nv, dof_jntid, njnt, false),
  IDS(nv, dof_parentid, nv, true), IDS(ngeom, geom_bodyid, nbody, false),
  IDS(ngeom, geom_matid, nmat, true), IDS(nsite, site_bodyid, nbody, false),
  IDS(nsite, site_matid, nmat, true), IDS(nsite, site_dataid, nmesh, true),
  IDS(ncam, cam_bodyid, nbody, false), IDS(ncam, cam_targetbodyid, nbody, true),
  IDS(nlight, light_bodyid, nbody, false), IDS(nlight, light_targetbodyid, nbody, true),
  IDS(ntendon, tendon_matid, nmat, true), IDS(nskin, skin_matid, nmat, true),
  IDS(nflex, flex_matid, nmat, true), IDS(nskinbone, skin_bonebodyid, nbody, false),
  IDS(nflexvert, flex_vertbodyid, nbody, false), IDS(nflexnode, flex_nodebodyid, nbody, false),
  IDS(npair, pair_geom1, ngeom, false), IDS(npair, pair_geom2, ngeom, false),
  IDS(nu, actuator_plugin, nplugin, true), IDS(nsensor, sensor_plugin, nplugin, true),
  IDS(nJten, ten_J_colind, nv, false), IDS(ntree, tree_bodyadr, nbody, false),
};

// With none_ok and no objects the range is [-1, 0), so -1 is the one id that passes: in a model
// whose nmocap is 0, body_mocapid must be -1 throughout.
void check_ids(const mjModel* m, const IdRange& r) {
  const int* v = m->*r.ids;
  const int64_t lo = r.none_ok ? -1 : 0, hi = m->*r.size;
  for (mjtSize i = 0; i < m->*r.rows * r.cols; ++i) {
    if (v[i] < lo || v[i] >= hi) {
      refuse(r.name, i, v[i],
             "outside [" + std::to_string(lo) + ", " + std::to_string(hi) + ")");
    }
  }
}

// how many objects of an mjtObj type there are; -1 for a type no id here names
int64_t objects_of(const mjModel* m, int type) {
  switch (type) {
    case mjOBJ_BODY:
    case mjOBJ_XBODY: return m->nbody;
    case mjOBJ_JOINT: return m->njnt;
    case mjOBJ_DOF: return m->nv;
    case mjOBJ_GEOM: return m->ngeom;
    case mjOBJ_SITE: return m->nsite;
    case mjOBJ_CAMERA: return m->ncam;
    case mjOBJ_LIGHT: return m->nlight;
    case mjOBJ_FLEX: return m->nflex;
    case mjOBJ_MESH: return m->nmesh;
    case mjOBJ_SKIN: return m->nskin;
    case mjOBJ_HFIELD: return m->nhfield;
    case mjOBJ_TEXTURE: return m->ntex;
    case mjOBJ_MATERIAL: return m->nmat;
    case mjOBJ_PAIR: return m->npair;
    case mjOBJ_EXCLUDE: return m->nexclude;
    case mjOBJ_EQUALITY: return m->neq;
    case mjOBJ_TENDON: return m->ntendon;
    case mjOBJ_ACTUATOR: return m->nu;
    case mjOBJ_SENSOR: return m->nsensor;
    case mjOBJ_NUMERIC: return m->nnumeric;
    case mjOBJ_TEXT: return m->ntext;
    case mjOBJ_TUPLE: return m->ntuple;
    case mjOBJ_KEY: return m->nkey;
    case mjOBJ_PLUGIN: return m->nplugin;
    // A new mjtObj value ends up here until it gets a case, and ids of that type then go untested.
    default: return -1;
  }
}

// ids whose object type is another field's value
void check_typed_ids(const mjModel* m) {
  // A sensor may carry -1 for no object, hence the lower bound of -1; the tuple loop below starts
  // at 0 because a tuple element has to name one.
  for (mjtSize s = 0; s < m->nsensor; ++s) {
    const int64_t n = objects_of(m, m->sensor_objtype[s]);
    if (n >= 0 && (m->sensor_objid[s] < -1 || m->sensor_objid[s] >= n)) {
      refuse("sensor_objid", s, m->sensor_objid[s], "not an object of its sensor_objtype");
    }
  }
  for (mjtSize t = 0; t < m->ntupledata; ++t) {
    const int64_t n = objects_of(m, m->tuple_objtype[t]);
    if (n >= 0 && (m->tuple_objid[t] < 0 || m->tuple_objid[t] >= n)) {
      refuse("tuple_objid", t, m->tuple_objid[t], "not an object of its tuple_objtype");
    }
  }
  // Here eq_type picks the kind of object, and for connect and weld eq_objtype further chooses
  // between sites and bodies. Types without a case keep n at -1 and are skipped.
  for (mjtSize e = 0; e < m->neq; ++e) {
    int64_t n = -1;
    switch (m->eq_type[e]) {
      case mjEQ_CONNECT:
      case mjEQ_WELD: n = m->eq_objtype[e] == mjOBJ_SITE ? m->nsite : m->nbody; break;
      case mjEQ_JOINT: n = m->njnt; break;
      case mjEQ_TENDON: n = m->ntendon; break;
      case mjEQ_FLEX:
      case mjEQ_FLEXVERT:
      case mjEQ_FLEXSTRAIN: n = m->nflex; break;
      default: break;
    }
    if (n < 0) continue;
    if (m->eq_obj1id[e] < 0 || m->eq_obj1id[e] >= n) {
      refuse("eq_obj1id", e, m->eq_obj1id[e], "not an object of its eq_type");
    }
    // The second object may be absent, so -1 passes here but not for eq_obj1id: a joint equality
    // can hold one joint on its own.
    if (m->eq_obj2id[e] < -1 || m->eq_obj2id[e] >= n) {
      refuse("eq_obj2id", e, m->eq_obj2id[e], "not an object of its eq_type or -1");
    }
  }
  for (mjtSize w = 0; w < m->nwrap; ++w) {
    int64_t n = -1, lo = 0;
    switch (m->wrap_type[w]) {
      case mjWRAP_JOINT: n = m->njnt; break;
      case mjWRAP_SITE: n = m->nsite; break;
      case mjWRAP_SPHERE:
      case mjWRAP_CYLINDER: n = m->ngeom; break;
      // A pulley refers to no object. With lo at -1 and n at 0, the test below accepts -1 and
      // refuses any other id.
      case mjWRAP_PULLEY: lo = -1; n = 0; break;
      default: break;
    }
    if (n >= 0 && (m->wrap_objid[w] < lo || m->wrap_objid[w] >= std::max<int64_t>(n, lo + 1))) {
      refuse("wrap_objid", w, m->wrap_objid[w], "not an object of its wrap_type");
    }
  }
}

// the sizes of what the rows index: a height field's grid, the contact
// dimensions, the history buffers, the tendon Jacobian's columns
void check_shapes(const mjModel* m) {
  // Relies on check_span having run: the Jacobian loop further down uses ten_J_rowadr and
  // ten_J_rownnz to index ten_J_colind directly.
  for (mjtSize h = 0; h < m->nhfield; ++h) {
    // Widened to 64 bits before multiplying, since a grid of 50000 x 50000 has 2.5 billion
    // samples, more than an int holds. The minimum of 2 in each direction is tested first, so the
    // product is positive when the address is checked.
    const int64_t rows = m->hfield_nrow[h], cols = m->hfield_ncol[h];
    if (rows < 2) refuse("hfield_nrow", h, rows, "fewer than 2 rows");
    if (cols < 2) refuse("hfield_ncol", h, cols, "fewer than 2 columns");
    if (m->hfield_adr[h] < 0 || m->hfield_adr[h] + rows * cols > m->nhfielddata) {
      refuse("hfield_adr", h, m->hfield_adr[h],
             "but its " + std::to_string(rows) + " x " + std::to_string(cols) +
                 " samples (hfield_nrow, hfield_ncol) lie outside the " +
                 std::to_string(m->nhfielddata) + " of nhfielddata");
    }
  }
  for (mjtSize t = 0; t < m->ntex; ++t) {
    const int64_t bytes = int64_t(m->tex_height[t]) * m->tex_width[t] * m->tex_nchannel[t];
    if (m->tex_height[t] < 0 || m->tex_width[t] < 0 || m->tex_nchannel[t] < 0 ||
        m->tex_adr[t] < 0 || m->tex_adr[t] + bytes > m->ntexdata) {
      refuse("tex_adr", t, m->tex_adr[t],
             "but its height x width x nchannel bytes lie outside the " +
                 std::to_string(m->ntexdata) + " of ntexdata");
    }
  }
  // The name is a parameter because geoms and explicit contact pairs share the same permitted
  // dimensions; 2 and 5 fall inside the range but are refused.
  auto condim = [](const char* name, mjtSize i, int v) {
    if (v != 1 && v != 3 && v != 4 && v != 6) refuse(name, i, v, "not a contact dimension (1, 3, 4, 6)");
  };
  for (mjtSize g = 0; g < m->ngeom; ++g) condim("geom_condim", g, m->geom_condim[g]);
  for (mjtSize p = 0; p < m->npair; ++p) condim("pair_dim", p, m->pair_dim[p]);
  for (mjtSize t = 0; t < m->ntendon; ++t) {
    const int adr = m->ten_J_rowadr[t];
    // Starts at the second entry and compares each with its predecessor, so columns must increase
    // strictly: 0, 3, 5 pass, while 0, 3, 3 is refused at its third entry. Rows with fewer than
    // two entries have nothing to compare.
    for (int k = 1; k < m->ten_J_rownnz[t]; ++k) {
      if (m->ten_J_colind[adr + k] <= m->ten_J_colind[adr + k - 1]) {
        refuse("ten_J_colind", adr + k, m->ten_J_colind[adr + k],
               "but a row's columns increase");
      }
    }
  }
  // a history buffer: [nsample, interp] with an address into nhistory, or none
  struct History {
    // Gathers the pointers and count of one history family, so that actuators and sensors go
    // through the same loop and differ just in the names reported.
    const char* name;
    const char* adr_name;
    const int* pair;
    const int* adr;
    mjtSize count;
  };
  const History histories[] = {
    {"actuator_history", "actuator_historyadr", m->actuator_history, m->actuator_historyadr,
     m->nu},
    {"sensor_history", "sensor_historyadr", m->sensor_history, m->sensor_historyadr,
     m->nsensor},
  };
  for (const History& h : histories) {
    for (mjtSize i = 0; i < h.count; ++i) {
      // The two values of object i are interleaved at 2i and 2i+1, which is also the position
      // reported: object 3 has its sample count at 6 and its interpolation order at 7.
      const int nsample = h.pair[2 * i];
      if (nsample < 0) refuse(h.name, 2 * i, nsample, "a negative number of samples");
      if (h.pair[2 * i + 1] < 0 || h.pair[2 * i + 1] > 2) {
        refuse(h.name, 2 * i + 1, h.pair[2 * i + 1], "not an interpolation order (0 to 2)");
      }
      // An unused address must be exactly -1; even an address inside nhistory is refused when
      // there are no samples.
      if (nsample == 0 && h.adr[i] != -1) {
        refuse(h.adr_name, i, h.adr[i], "but without samples there is no buffer (-1)");
      }
      if (nsample > 0 && (h.adr[i] < 0 || int64_t(h.adr[i]) + nsample > m->nhistory)) {
        refuse(h.name, 2 * i, nsample,
               "samples from " + std::string(h.adr_name) + " " + std::to_string(h.adr[i]) +
                   " outside the " + std::to_string(m->nhistory) + " of nhistory");
      }
    }
  }
}

// Compares as many elements as derived holds, so the caller must know that actual is at least that
// long. For arrays whose length is itself derived, that means comparing the size first.
void expect(const char* field, const int* actual, const std::vector<int>& derived,
            const char* rule) {
  for (size_t i = 0; i < derived.size(); ++i) {
    if (actual[i] != derived[i]) {
      refuse(field, int64_t(i), actual[i],
             "but MuJoCo derives " + std::to_string(derived[i]) + ": " + rule);
    }
  }
}

// Takes a model size, which has no element index to report. The derived total stays in 64 bits, so
// a sum beyond the int range cannot wrap around into a match.
void expect_total(const char* size_name, mjtSize actual, int64_t derived, const char* rule) {
  if (actual != derived) {
    throw std::invalid_argument(std::string(size_name) + " is " + std::to_string(actual) +
                                ", but MuJoCo derives " + std::to_string(derived) + ": " + rule);
  }
}

// consecutive addresses: each row starts where the one before ends
std::vector<int> running(const int* num, mjtSize n, bool none_when_empty, int64_t* total) {
  // Counts of 2, 0, 3 give addresses 0, 2, 2 and a total of 5. With none_when_empty the middle
  // address becomes -1, while the running position still carries on at 2.
  std::vector<int> adr(static_cast<size_t>(n));
  int64_t at = 0;
  for (mjtSize i = 0; i < n; ++i) {
    adr[i] = none_when_empty && num[i] == 0 ? -1 : int(at);
    at += num[i];
  }
  *total = at;
  return adr;
}

// the first element of each owner and how many it has, for elements listed
// in their owners' order
void owned(const char* owner_field, const int* owner, mjtSize n, mjtSize owners,
           std::vector<int>* adr, std::vector<int>* num) {
  // Owners that never appear keep -1 and 0, the values expected in the model for a body without
  // elements. Owners 1, 1, 3 out of 4 give addresses -1, 0, -1, 2 and counts 0, 2, 0, 1.
  adr->assign(size_t(owners), -1);
  num->assign(size_t(owners), 0);
  for (mjtSize i = 0; i < n; ++i) {
    // Ordering makes each owner's elements contiguous, which is what lets one address and one
    // count describe them. Owners 1, 2, 1 are refused at the third element, since body 1 would be
    // split in two.
    if (i > 0 && owner[i] < owner[i - 1]) {
      refuse(owner_field, i, owner[i], "but MuJoCo lists these in their owners' order");
    }
    // Set at the owner's first element only; later ones just raise the count. The owner id is used
    // as an index here, so it must already lie within [0, owners).
    if ((*adr)[owner[i]] < 0) (*adr)[owner[i]] = int(i);
    ++(*num)[owner[i]];
  }
}

// Position and velocity widths differ where a quaternion is involved: a free joint has 3 + 4
// coordinates but 6 dofs, a ball joint 4 but 3. Other types count as one of each.
int joint_nq(int type) { return type == mjJNT_FREE ? 7 : type == mjJNT_BALL ? 4 : 1; }
int joint_nv(int type) { return type == mjJNT_FREE ? 6 : type == mjJNT_BALL ? 3 : 1; }

}  // namespace

// Runs fit on each size listed by MuJoCo's MJMODEL_SIZES macro, so the list follows the header
// compiled against. The size's name arrives as text, which is how the two sizes that may be -1 are
// told apart.
void check_model_sizes_fit(const mjModel* m) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // njmax and nconmax hold -1 for "as needed"
  auto fit = [&](const char* name, mjtSize value) {
    const int64_t lo = std::strcmp(name, "njmax") == 0 || std::strcmp(name, "nconmax") == 0 ? -1 : 0;
    if (value < lo || value > kMax) {
      throw std::invalid_argument(std::string(name) + " is " + std::to_string(value) +
                                  ", outside [" + std::to_string(lo) + ", 2^31-1]");
    }
  };
#define X(n) fit(#n, m->n);
  MJMODEL_SIZES
#undef X
}

// Spans go first because later steps follow addresses they have tested; check_shapes walks the
// tendon Jacobian rows that way.
void check_index_ranges(const mjModel* m) {
  for (const Span& s : kSpans) check_span(m, s);
  for (const IdRange& r : kIdRanges) check_ids(m, r);
  check_typed_ids(m);
  check_shapes(m);
}

// Lays the joints out again from jnt_type alone and compares. Joints free, hinge, ball give
// position addresses 0, 7, 8 with nq 12, and dof addresses 0, 6, 7 with nv 10.
void check_derived_indices(const mjModel* m) {
  std::vector<int> qposadr, dofadr, dof_jnt, dof_body;
  int64_t nq = 0, nv = 0;
  for (mjtSize j = 0; j < m->njnt; ++j) {
    qposadr.push_back(int(nq));
    dofadr.push_back(int(nv));
    nq += joint_nq(m->jnt_type[j]);
    // Adds one entry per dof and advances nv along with it, so dof_jnt and dof_body end up exactly
    // nv long and are indexed by dof, not by joint.
    for (int k = 0; k < joint_nv(m->jnt_type[j]); ++k, ++nv) {
      dof_jnt.push_back(int(j));
      dof_body.push_back(m->jnt_bodyid[j]);
    }
  }
  const char* joints = "each joint's coordinates follow the previous joint's (jnt_type)";
  // The totals must be compared before the dof arrays: dof_jnt holds the derived nv entries, and
  // if the model's nv were smaller, expect would read past the end of dof_jntid.
  expect_total("nq", m->nq, nq, joints);
  expect_total("nv", m->nv, nv, joints);
  expect("jnt_qposadr", m->jnt_qposadr, qposadr, joints);
  expect("jnt_dofadr", m->jnt_dofadr, dofadr, joints);
  expect("dof_jntid", m->dof_jntid, dof_jnt, "the joint whose dofs hold it (jnt_dofadr)");
  expect("dof_bodyid", m->dof_bodyid, dof_body, "its joint's body (dof_jntid, jnt_bodyid)");

  std::vector<int> adr, num;
  // Refuses joints that are out of body order before anything is compared, then refills both
  // vectors. The geom call below reuses them, which works because owned assigns them from scratch.
  owned("jnt_bodyid", m->jnt_bodyid, m->njnt, m->nbody, &adr, &num);
  expect("body_jntnum", m->body_jntnum, num, "the joints whose jnt_bodyid is the body");
  expect("body_jntadr", m->body_jntadr, adr, "the body's first joint (jnt_bodyid), or -1");
  owned("geom_bodyid", m->geom_bodyid, m->ngeom, m->nbody, &adr, &num);
  expect("body_geomnum", m->body_geomnum, num, "the geoms whose geom_bodyid is the body");
  expect("body_geomadr", m->body_geomadr, adr, "the body's first geom (geom_bodyid), or -1");

  int64_t total = 0;
  // Sensor addresses never use -1, so a zero-length sensor would share the address of the next
  // one. The variable total is overwritten by each call to running and must be compared before the
  // next call.
  adr = running(m->sensor_dim, m->nsensor, false, &total);
  expect("sensor_adr", m->sensor_adr, adr, "each sensor's values follow the previous one's (sensor_dim)");
  expect_total("nsensordata", m->nsensordata, total, "the sum of sensor_dim");
  adr = running(m->tendon_num, m->ntendon, false, &total);
  expect("tendon_adr", m->tendon_adr, adr, "each tendon's path follows the previous one's (tendon_num)");
  expect_total("nwrap", m->nwrap, total, "the sum of tendon_num");
  adr = running(m->ten_J_rownnz, m->ntendon, false, &total);
  expect("ten_J_rowadr", m->ten_J_rowadr, adr, "each Jacobian row follows the previous one (ten_J_rownnz)");
  expect_total("nJten", m->nJten, total, "the sum of ten_J_rownnz");
  // Passes true because an actuator without activations stores -1: activation counts 0, 1, 2 give
  // addresses -1, 0, 1 and na 3.
  adr = running(m->actuator_actnum, m->nu, true, &total);
  expect("actuator_actadr", m->actuator_actadr, adr,
         "each actuator's activations follow the previous one's (actuator_actnum), -1 for none");
  expect_total("na", m->na, total, "the sum of actuator_actnum");
  adr = running(m->actuator_ctrlnum, m->nu, false, &total);
  expect("actuator_ctrladr", m->actuator_ctrladr, adr,
         "each actuator's controls follow the previous one's (actuator_ctrlnum)");
  adr = running(m->actuator_outnum, m->nu, false, &total);
  expect("actuator_outadr", m->actuator_outadr, adr,
         "each actuator's outputs follow the previous one's (actuator_outnum)");
  expect_total("nout", m->nout, total, "the sum of actuator_outnum");
}

// Matches by the text of the name. Fields in kSpans and kIdRanges are found through those tables,
// so a new row there is picked up by itself, while a field read by a hand-written check needs its
// own entry in kOthers.
bool is_index_field(const char* name) {
  static const char* const kOthers[] = {
    "jnt_type", "hfield_nrow", "hfield_ncol", "hfield_adr", "tex_height", "tex_width",
    "tex_nchannel", "geom_condim", "pair_dim", "actuator_history", "actuator_historyadr",
    "sensor_history", "sensor_historyadr", "sensor_objtype", "sensor_objid", "tuple_objtype",
    "tuple_objid", "eq_type", "eq_objtype", "eq_obj1id", "eq_obj2id", "wrap_type", "wrap_objid",
    // the derived indices' that no span or id range names
    "jnt_qposadr", "jnt_dofadr",
    // the structure check's
    "body_simple", "body_dofnum", "body_dofadr", "body_treeid", "dof_treeid", "dof_Madr",
    "dof_simplenum", "tree_bodynum", "tree_dofadr", "tree_dofnum",
  };
  for (const char* f : kOthers) {
    if (std::strcmp(f, name) == 0) return true;
  }
  for (const Span& s : kSpans) {
    // The null test matters for spans made by ONE, whose num_name is null and must not reach
    // strcmp.
    if (std::strcmp(s.adr_name, name) == 0 || (s.num_name && std::strcmp(s.num_name, name) == 0)) {
      return true;
    }
  }
  for (const IdRange& r : kIdRanges) {
    if (std::strcmp(r.name, name) == 0) return true;
  }
  return false;
}

}  // namespace simloom
