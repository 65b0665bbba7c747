// Name rules and lookup shared by both field tables.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "registry/field_info.h"

namespace simloom {

namespace {

// the fourteen mjSTATE_INTEGRATION components, then the warning counters
const char* const kInputFields[] = {
  "time", "qpos", "qvel", "act", "history", "qacc_warmstart", "ctrl", "qfrc_applied",
  "xfrc_applied", "eq_active", "mocap_pos", "mocap_quat", "userdata", "plugin_state",
  "warning",
};

// Compared at the start of a name, underscore included: hfield_data counts as an asset, while a
// name that merely contains mesh_ further in does not.
const char* const kAssetPrefixes[] = {"mesh_", "hfield_", "tex_", "skin_", "bvh_", "oct_"};

// the name as Python's repr shows it, so that a NUL or other control byte is seen
std::string quoted(const std::string& name) {
  std::string out = "'";
  // Unsigned, because a signed char would make bytes from 0x80 up negative and send them to the
  // hex branch; as it is, UTF-8 bytes are copied through.
  for (unsigned char c : name) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Backslash, x, two digits and the terminator fill the five bytes: a NUL comes out as \x00.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out + "'";
}

}  // namespace

const char* dtype_name(int32_t code) {
  switch (code) {
    case 0: return "float64";
    case 1: return "float32";
    case 2: return "int32";
    case 3: return "uint8";
    case 4: return "bool";
    default: return "";
  }
}

bool is_input_field(const char* name) {
  for (const char* f : kInputFields) {
    if (std::strcmp(name, f) == 0) return true;
  }
  return false;
}

bool is_asset_field(const char* name) {
  for (const char* p : kAssetPrefixes) {
    if (std::strncmp(name, p, std::strlen(p)) == 0) return true;
  }
  return false;
}

bool is_per_sim_asset(const char* name) { return std::strcmp(name, "hfield_data") == 0; }

const FieldInfo& lookup_field(const FieldTable& data_table, const FieldTable& model_table,
                              TableKind which, const std::string& name) {
  // Has to precede the other messages: exception text is read as a C string, so qpos followed by a
  // NUL and more would be reported as unknown field qpos.
  if (name.find('\0') != std::string::npos) {
    throw std::invalid_argument("field names hold no NUL bytes: " + quoted(name));
  }
  const FieldTable& table = which == TableKind::Data ? data_table : model_table;
  auto it = table.find(name);
  if (it == table.end()) {
    std::string msg = "unknown field " + name;
    if (which == TableKind::Data && model_table.count(name)) {
      msg = name + " is an mjModel field; use expand(\"" + name + "\")";
    } else if (which == TableKind::Model && data_table.count(name)) {
      msg = name + " is an mjData field; use bind(\"" + name + "\")";
    }
    throw std::invalid_argument(msg);
  }
  // Unsupported fields do stay in the tables, so this is where they are refused; a returned entry
  // has an element type that dtype_name can name.
  if (it->second.elem_type == ElemType::Unsupported) {
    throw std::invalid_argument("unsupported element type in " + name);
  }
  return it->second;
}

}  // namespace simloom
