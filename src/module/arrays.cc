/*
 * Wraps memory the Batch owns as numpy arrays without copying it. Copied and expanded rows go out
 * as dense blocks with simulations on the first axis, while a view binding goes out with strides
 * straight into the state rows. Both routes end in numpy_array, which names the Python Batch as
 * owner.
 */
#include "module/arrays.h"

namespace simloom {

namespace {

nb::dlpack::dtype numpy_type(const FieldRows& rec) {
  // The float32 flag outranks the field's own type: a Float64 field kept as float32 stores floats.
  if (rec.float32) return nb::dtype<float>();
  switch (rec.field->elem_type) {
    case ElemType::Float64: return nb::dtype<double>();
    case ElemType::Float32: return nb::dtype<float>();
    case ElemType::Int32: return nb::dtype<int32_t>();
    case ElemType::UInt8: return nb::dtype<uint8_t>();
    case ElemType::Bool: return nb::dtype<bool>();
    case ElemType::Unsupported: break;
  }
  throw std::logic_error("unsupported element type reached an array");
}

nb::object numpy_array(Batch& b, void* data, size_t ndim, const size_t* shape,
                       const int64_t* strides, nb::dlpack::dtype type) {
  nb::object owner = nb::find(b);
  nb::ndarray<nb::numpy> array(data, ndim, shape, owner, strides, type);
  return array.cast(nb::rv_policy::reference);
}

nb::object rows_array(Batch& b, const FieldRows& rec) {
  const FieldInfo& f = *rec.field;
  size_t shape[3] = {size_t(b.num_sims()), size_t(f.rows), size_t(f.cols)};
  return numpy_array(b, rec.values.get(), 1 + size_t(f.ndim), shape, nullptr, numpy_type(rec));
}

}  // namespace

nb::object state_array(Batch& b) {
  size_t shape[2] = {size_t(b.num_sims()), size_t(b.nstate())};
  return numpy_array(b, b.state_rows(), 2, shape, nullptr, nb::dtype<double>());
}

nb::object field_array(Batch& b, const Expansion& rec) { return rows_array(b, rec); }

nb::object field_array(Batch& b, const Binding& rec) {
  if (!rec.is_view()) return rows_array(b, rec);
  const FieldInfo& f = *rec.field;
  const size_t ndim = 1 + size_t(f.ndim);
  size_t shape[3] = {size_t(b.num_sims()), size_t(f.rows), size_t(f.cols)};
  // Strides count elements, not bytes: with nstate 30, a 4 by 3 field gets {30, 3, 1}, so
  // simulation 2, row 1, column 2 lies 65 past the field's offset.
  int64_t strides[3] = {b.nstate(), int64_t(f.cols), 1};
  if (f.ndim == 1) strides[1] = 1;
  return numpy_array(b, b.state_rows() + rec.state_offset, ndim, shape, strides,
                     nb::dtype<double>());
}

}  // namespace simloom
