// Between nanobind arrays and the core's views, and the arrays bind and expand
// hand out over memory the Batch owns.
#ifndef SIMLOOM_MODULE_ARRAYS_H_
#define SIMLOOM_MODULE_ARRAYS_H_

#include <optional>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "batch/batch.h"
#include "calls/array_view.h"

namespace simloom {

namespace nb = nanobind;

// the declared array kinds of the Python surface
using AnyArray = nb::ndarray<>;
using IdsArray = nb::ndarray<nb::shape<-1>, nb::c_contig>;
using GroupArray = nb::ndarray<const uint8_t, nb::shape<6>, nb::c_contig>;
using IndexArray = nb::ndarray<const int32_t, nb::shape<-1>, nb::c_contig>;

template <typename... Args>
ArrayView view_of(const nb::ndarray<Args...>& a) {
  nb::dlpack::dtype t = a.dtype();
  return {const_cast<void*>(static_cast<const void*>(a.data())), static_cast<int32_t>(a.ndim()),
          a.shape_ptr(), a.stride_ptr(), t.code, t.bits, t.lanes, a.device_type()};
}

// holds an optional argument's view for the span of one call
struct OptionalView {
  template <typename A>
  explicit OptionalView(const std::optional<A>& a) {
    if (a) view = view_of(*a);
  }
  const ArrayView* get() const { return view ? &*view : nullptr; }
  std::optional<ArrayView> view;
};

// numpy arrays over the Batch's memory; each keeps the Python Batch alive
nb::object state_array(Batch& b);
nb::object field_array(Batch& b, const Binding& rec);
nb::object field_array(Batch& b, const Expansion& rec);

}  // namespace simloom

#endif  // SIMLOOM_MODULE_ARRAYS_H_
