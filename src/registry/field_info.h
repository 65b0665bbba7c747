// Field descriptors: where an mjData or mjModel field lives, how large one
// simulation's value is, and what NumPy sees.
#ifndef SIMLOOM_REGISTRY_FIELD_INFO_H_
#define SIMLOOM_REGISTRY_FIELD_INFO_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include <mujoco/mujoco.h>

namespace simloom {

enum class ElemType : int32_t {
  Float64 = 0,
  Float32 = 1,
  Int32 = 2,
  UInt8 = 3,
  Bool = 4,
  Unsupported = 5,
};

// "float64", "float32", "int32", "uint8", "bool"; empty for any other code
const char* dtype_name(int32_t code);
inline const char* dtype_name(ElemType t) { return dtype_name(static_cast<int32_t>(t)); }

// address of the field's first element inside an mjData or an mjModel
using FieldAddress = void* (*)(void* owner);

struct FieldInfo {
  const char* name;       // static text, MuJoCo's spelling
  FieldAddress address;
  int32_t rows;
  int32_t cols;
  int32_t ndim;           // 0: (N,), 1: (N, rows), 2: (N, rows, cols)
  uint64_t elem_size;
  ElemType elem_type;
  bool is_input;          // kept per simulation between calls (mjData only)
  bool is_asset;          // asset data (mjModel only)

  uint64_t count() const { return uint64_t(rows) * uint64_t(cols); }
  uint64_t bytes() const { return count() * elem_size; }
  void* in(void* owner) const { return address(owner); }
  const void* in(const void* owner) const { return address(const_cast<void*>(owner)); }
};

// node-based: FieldInfo addresses stay valid for the table's life
using FieldTable = std::unordered_map<std::string, FieldInfo>;

bool is_input_field(const char* name);
bool is_asset_field(const char* name);
// the one asset field a Batch can hold per simulation: MuJoCo reads height-field
// samples as they are in every collision and ray, and compiles nothing from them
bool is_per_sim_asset(const char* name);

FieldTable build_data_field_table(const mjModel* m);
FieldTable build_model_field_table(const mjModel* m);

enum class TableKind { Data, Model };

// finds name in the table of the given kind; the messages consult the other one
const FieldInfo& lookup_field(const FieldTable& data_table, const FieldTable& model_table,
                              TableKind which, const std::string& name);

}  // namespace simloom

#endif  // SIMLOOM_REGISTRY_FIELD_INFO_H_
