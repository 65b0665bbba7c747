// Batch.fields(): the field tables as data, so users can discover names,
// shapes and what a write to each field does.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include <nanobind/stl/string.h>

#include "fields/fields.h"
#include "module/docstrings.h"
#include "module/surface.h"
#include "calls/dispatch.h"

namespace simloom {

namespace {

// the kinds a listing names, in the fixed words of the docs
constexpr const char* kView = "view";
constexpr const char* kInputCopy = "input copy";
constexpr const char* kDerivedCopy = "derived copy";
constexpr const char* kExpandable = "expandable";
constexpr const char* kSetConst = "set_const-derived";
constexpr const char* kAsset = "asset";

// The view test comes first, so an input that binds as a view is still listed as a view; is_input
// only tells the copies apart.
const char* data_kind(const FieldInfo& f) {
  if (binds_as_view(f)) return kView;
  return f.is_input ? kInputCopy : kDerivedCopy;
}

// mjOption members live inside the mjModel struct itself
bool is_option(const FieldInfo& f, const mjModel* m) {
  const auto* at = static_cast<const uint8_t*>(f.in(m));
  const auto* base = reinterpret_cast<const uint8_t*>(m);
  // Half-open range over the struct's own bytes. The array members of mjModel point into a
  // separately allocated buffer, so their data lies outside it.
  return at >= base && at < base + sizeof(mjModel);
}

// Shape for one simulation, without the leading batch axis: ndim 1 with rows 7 gives (7,), ndim 2
// with rows 5 and cols 3 gives (5, 3), a scalar gives ().
nb::tuple shape_of(const FieldInfo& f) {
  if (f.ndim == 0) return nb::make_tuple();
  if (f.ndim == 1) return nb::make_tuple(f.rows);
  return nb::make_tuple(f.rows, f.cols);
}

nb::dict row(const FieldInfo& f, const char* table, const char* kind) {
  nb::dict r;
  r["name"] = f.name;
  r["table"] = table;
  r["shape"] = shape_of(f);
  r["dtype"] = dtype_name(f.elem_type);
  r["kind"] = kind;
  return r;
}

// Returns pointers into table, so the table must outlive the result. An unordered_map iterates in
// no fixed order; sorting keeps the listing stable.
std::vector<const FieldInfo*> sorted_fields(const FieldTable& table) {
  std::vector<const FieldInfo*> out;
  for (const auto& entry : table) {
    if (entry.second.elem_type != ElemType::Unsupported) out.push_back(&entry.second);
  }
  std::sort(out.begin(), out.end(), [](const FieldInfo* a, const FieldInfo* b) {
    // One side must be a std::string: < on two const char* would compare addresses, not text.
    return std::string(a->name) < b->name;
  });
  return out;
}

nb::list fields(Batch& b) {
  std::vector<const FieldInfo*> written;
  {
    // Held only for this query; the block releases it before the Python rows are built.
    auto lock = lock_attached(b);
    written = set_const_outputs(b.template_model(), b.set_const_fields());
  }
  std::unordered_set<const FieldInfo*> derived(written.begin(), written.end());
  nb::list out;
  nb::dict state;  // bind("state"): the integration state rows themselves
  state["name"] = "state";
  state["table"] = "mjData";
  state["shape"] = nb::make_tuple(b.nstate());
  state["dtype"] = "float64";
  state["kind"] = kView;
  out.append(state);
  for (const FieldInfo* f : sorted_fields(b.data_fields())) {
    out.append(row(*f, "mjData", data_kind(*f)));
  }
  for (const FieldInfo* f : sorted_fields(b.model_fields())) {
    const char* table = is_option(*f, b.template_model()) ? "mjOption" : "mjModel";
    // Asset is tested first and wins over set_const-derived. Membership in derived goes by
    // descriptor address, not by name.
    const char* kind = f->is_asset ? kAsset : derived.count(f) ? kSetConst : kExpandable;
    out.append(row(*f, table, kind));
  }
  return out;
}

}  // namespace

void def_field_listing(nb::class_<Batch>& cls) { cls.def("fields", &fields, doc::kFields); }

}  // namespace simloom
