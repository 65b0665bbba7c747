// The mjData and mjModel/mjOption field tables, generated from MuJoCo's X-macro
// lists of the release we compile against.
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <mujoco/mjxmacro.h>

#include "registry/field_info.h"

namespace simloom {

namespace {

// byte fields that hold flags; every other byte field holds counts or raw data
const char* const kBoolFields[] = {
  // mjData
  "eq_active", "bvh_active",
  // mjModel
  "jnt_limited", "jnt_actfrclimited", "jnt_actgravcomp", "light_castshadow", "light_active",
  "flex_internal", "flex_rigid", "flexedge_rigid", "flex_centered", "flex_flatskin",
  "mat_texuniform", "eq_active0", "tendon_limited", "tendon_actfrclimited",
  "actuator_actlimited", "actuator_actearly", "actuator_forcelimited", "actuator_ctrllimited",
};

// Consulted only for byte-sized types, so listing a field of another type here has no effect on
// its dtype.
bool is_bool_field(const char* name) {
  for (const char* f : kBoolFields) {
    if (std::strcmp(name, f) == 0) return true;
  }
  return false;
}

// element type from the C type; char text, 64-bit integers and pointers stay unsupported
template <typename T>
ElemType elem_type_of(const char* name) {
  // The type is compared exactly, at compile time: mjtNum follows the precision MuJoCo was built
  // with, and a type not listed becomes Unsupported without stopping the build.
  if constexpr (std::is_same_v<T, double>) return ElemType::Float64;
  else if constexpr (std::is_same_v<T, float>) return ElemType::Float32;
  else if constexpr (std::is_same_v<T, int>) return ElemType::Int32;
  else if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, bool>) {
    return is_bool_field(name) ? ElemType::Bool : ElemType::UInt8;
  } else {
    return ElemType::Unsupported;
  }
}

// sizes are 64-bit in mjModel; a table entry holds 32-bit extents
int32_t narrow(long long value, const char* name) {
  // Checked before the cast, which would otherwise wrap: 2147483647 passes, 2147483648 throws
  // instead of turning negative.
  if (value < 0 || value > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error(std::string("field ") + name +
                             " is too large: more than 2^31-1 rows or columns");
  }
  return static_cast<int32_t>(value);
}

// cols_text is the column count as spelled in the X-macro list, not its value. A literal 1 gives
// shape (N, rows); a count named by a model size gives (N, rows, cols) even when that size is 1,
// so the number of dimensions does not change from model to model.
template <typename T>
FieldInfo make_info(const char* name, FieldAddress address, long long rows, long long cols,
                    const char* cols_text, bool data_field) {
  // Starts uninitialised, since FieldInfo has no default member values: a member added there must
  // also be set here.
  FieldInfo f;
  f.name = name;
  f.address = address;
  f.rows = narrow(rows, name);
  f.cols = narrow(cols, name);
  f.ndim = std::strcmp(cols_text, "1") == 0 ? 1 : 2;
  f.elem_size = sizeof(T);
  f.elem_type = elem_type_of<T>(name);
  // Each flag is tied to its own table because names alone are ambiguous: bvh_active has an asset
  // prefix, yet as an mjData field it must not be marked as an asset.
  f.is_input = data_field && is_input_field(name);
  f.is_asset = !data_field && is_asset_field(name);
  return f;
}

// Accessors for members that are not pointers: time is a scalar whose address is taken, while
// warning is an inline array that decays to its first element.
void* data_time(void* d) { return &static_cast<mjData*>(d)->time; }
void* data_warning(void* d) { return static_cast<mjData*>(d)->warning; }

}  // namespace

// Reads only the sizes in m. The captureless lambdas convert to plain function pointers and fetch
// the array pointer when called, so an entry is not bound to one mjData.
FieldTable build_data_field_table(const mjModel* m) {
  FieldTable table;
#define X(type, name, nr, nc)                                                      \
  table.insert_or_assign(                                                          \
      #name, make_info<type>(#name,                                                \
                             [](void* d) -> void* { return static_cast<mjData*>(d)->name; }, \
                             m->nr, nc, #nc, true));
  MJDATA_POINTERS
#undef X

  FieldInfo time = make_info<mjtNum>("time", data_time, 1, 1, "1", true);
  // make_info yields only 1 or 2 dimensions, so a scalar's shape (N,) is set afterwards.
  time.ndim = 0;
  table.insert_or_assign("time", time);

  // The records are exposed as mjNWARNING rows of two ints; with padding or a further member, row
  // i would no longer begin at int 2*i.
  static_assert(sizeof(mjWarningStat) == 2 * sizeof(int), "warning record is two ints");
  FieldInfo warning = make_info<int>("warning", data_warning, mjNWARNING, 2, "2", true);
  table.insert_or_assign("warning", warning);
  return table;
}

FieldTable build_model_field_table(const mjModel* m) {
  FieldTable table;
#undef MJ_M
// Column counts written as MJ_M(size) now read that size from the model; cols_text still receives
// the unexpanded spelling.
#define MJ_M(n) m->n
// Entries the list marks XNV are registered exactly like X entries.
#define XNV X
#define X(type, name, nr, nc)                                                      \
  table.insert_or_assign(                                                          \
      #name, make_info<type>(#name,                                                \
                             [](void* m) -> void* { return static_cast<mjModel*>(m)->name; }, \
                             m->nr, nc, #nc, false));
  MJMODEL_POINTERS
#undef X
#undef XNV
#undef MJ_M

  // options live inside the model; a scalar is (N,), a vector (N, length)
  auto insert_option = [&](const FieldInfo& f) {
    // Options share one namespace with the model's arrays. emplace keeps the existing entry and
    // reports the clash, where insert_or_assign would silently replace a model field.
    if (!table.emplace(f.name, f).second) {
      throw std::runtime_error(std::string("mjOption.") + f.name +
                               " collides with an mjModel field");
    }
  };
// The braces give each expansion its own f. Rows and columns are both 1, so count() is 1 although
// ndim is 0.
#define X(type, name, n)                                                           \
  {                                                                                \
    FieldInfo f = make_info<type>(                                                 \
        #name, [](void* m) -> void* { return &static_cast<mjModel*>(m)->opt.name; }, \
        1, 1, "1", false);                                                         \
    f.ndim = 0;                                                                    \
    insert_option(f);                                                              \
  }
// The array member decays to a pointer, so no address is taken. Gravity, with length 3, gets 3
// rows, 1 column and shape (N, 3).
#define XVEC(type, name, n)                                                        \
  {                                                                                \
    FieldInfo f = make_info<type>(                                                 \
        #name, [](void* m) -> void* { return static_cast<mjModel*>(m)->opt.name; }, \
        n, 1, "1", false);                                                         \
    insert_option(f);                                                              \
  }
  MJOPTION_FIELDS
#undef XVEC
#undef X
  return table;
}

}  // namespace simloom
