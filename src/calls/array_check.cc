/*
 * Checks a caller's array against the element type, shape and layout a call expects before its
 * memory is used through a raw pointer. check_array joins the tests in one condition, so a
 * mismatch of any kind throws the same message, built from the expected values.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "calls/array_view.h"

namespace simloom {

namespace {

bool has_type(const ArrayView& a, ElemType type) {
  switch (type) {
    case ElemType::Float64: return a.is(kDlFloat, 64);
    case ElemType::Float32: return a.is(kDlFloat, 32);
    case ElemType::Int32: return a.is(kDlInt, 32);
    case ElemType::UInt8: return a.is(kDlUInt, 8);
    case ElemType::Bool: return a.is(kDlBool, 8);
    default: return false;
  }
}

// Reads one extent of a for each entry of shape, so the ranks must already be equal; check_array
// compares them first.
bool has_shape(const ArrayView& a, const std::vector<int64_t>& shape) {
  int32_t i = 0;
  for (int64_t extent : shape) {
    if (a.shape[i++] != extent) return false;
  }
  return true;
}

}  // namespace

bool is_c_contiguous(const ArrayView& a) {
  if (a.ndim == 0 || a.size() == 0) return true;
  int64_t expected = 1;
  // Strides count elements, and null strides pass as packed. Shape (4, 1, 3) needs stride 1 on the
  // last axis and 3 on the first; the middle one may be anything, as an extent of 1 is never
  // stepped along.
  for (int32_t i = a.ndim - 1; i >= 0; --i) {
    if (a.shape[i] != 1) {
      if (a.strides && a.strides[i] != expected) return false;
      expected *= a.shape[i];
    }
  }
  return true;
}

void* check_array(const ArrayView& a, const char* name, ElemType type,
                  const std::vector<int64_t>& shape) {
  if (a.ndim == static_cast<int32_t>(shape.size()) && has_type(a, type) && a.on_cpu() &&
      is_c_contiguous(a) && has_shape(a, shape)) {
    return a.data;
  }
  std::string msg = std::string(name) + " must be a C-contiguous CPU " + dtype_name(type) +
                    " array of shape (";
  bool first = true;
  for (int64_t extent : shape) {
    if (!first) msg += ", ";
    msg += std::to_string(static_cast<uint64_t>(extent));
    first = false;
  }
  throw std::invalid_argument(msg + ")");
}

void require_cpu(const ArrayView& a, const char* name) {
  if (!a.on_cpu()) throw std::invalid_argument(std::string(name) + " must be a CPU array");
}

}  // namespace simloom
