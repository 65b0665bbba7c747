// A caller's array as the calls see it: the fields of its DLPack description.
#ifndef SIMLOOM_CALLS_ARRAY_VIEW_H_
#define SIMLOOM_CALLS_ARRAY_VIEW_H_

#include <cstdint>
#include <vector>

#include "registry/field_info.h"

namespace simloom {

// DLPack type codes and the CPU device
constexpr uint8_t kDlInt = 0;
constexpr uint8_t kDlUInt = 1;
constexpr uint8_t kDlFloat = 2;
constexpr uint8_t kDlBool = 6;
constexpr int32_t kDlCpu = 1;

struct ArrayView {
  void* data;              // first element: data start plus byte offset
  int32_t ndim;
  const int64_t* shape;
  const int64_t* strides;  // in elements
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
  int32_t device_type;

  bool is(uint8_t c, uint8_t b) const { return code == c && bits == b && lanes == 1; }
  bool on_cpu() const { return device_type == kDlCpu; }
  int64_t size() const {
    int64_t n = 1;
    for (int32_t i = 0; i < ndim; ++i) n *= shape[i];
    return n;
  }
};

bool is_c_contiguous(const ArrayView& a);

// the array's first element, if it is a C-contiguous CPU array of that element
// type and shape; else ValueError with the one composed message
void* check_array(const ArrayView& a, const char* name, ElemType type,
                  const std::vector<int64_t>& shape);

// refuses an argument read straight from caller memory that is not on the CPU
void require_cpu(const ArrayView& a, const char* name);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_ARRAY_VIEW_H_
