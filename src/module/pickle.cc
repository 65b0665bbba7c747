// Pickling a Batch: its snapshot as one bytes object, and a Batch rebuilt from it.
#include <Python.h>

#include <stdexcept>

#include "batch/snapshot.h"
#include "module/pickle.h"
#include "calls/dispatch.h"

namespace simloom {

namespace {

nb::bytes get_state(Batch& b) {
  auto lock = lock_attached(b);
  const uint64_t size = snapshot_size(b);
  PyObject* out = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
  if (!out) throw nb::python_error();
  nb::bytes state = nb::steal<nb::bytes>(out);
  // a snapshot of millions of simulations takes seconds to write: other threads
  // run meanwhile; CallMutex keeps every call on this Batch out
  nb::gil_scoped_release release;
  write_snapshot(b, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out)), size);
  return state;
}

// everything is checked before the Batch exists; a failure after that destroys it,
// since the binding layer only destroys objects that finished construction
// num_threads > 0 replaces the saved worker count: a Batch restored on another machine
// (or in a smaller reservation) need not start as many threads as the one that was saved
void set_state_threads(Batch* self, nb::bytes state, int32_t num_threads) {
  // bytes are immutable and `state` holds them: they need no interpreter to read
  const uint8_t* data = static_cast<const uint8_t*>(state.data());
  const uint64_t size = state.size();
  nb::gil_scoped_release release;
  const Snapshot s = parse_snapshot(data, size);
  mjModel* m = load_snapshot_model(s);
  try {
    new (self) Batch(reinterpret_cast<uintptr_t>(m), s.num_sims,
                     num_threads > 0 ? num_threads : s.num_threads, s.forward,
                     s.rne_post_constraint);
  } catch (...) {
    mj_deleteModel(m);
    throw;
  }
  mj_deleteModel(m);
  try {
    restore_snapshot(*self, s);
  } catch (...) {
    self->~Batch();
    throw;
  }
}

void set_state(Batch* self, nb::bytes state) { set_state_threads(self, state, 0); }

}  // namespace

void add_pickling(nb::class_<Batch>& cls) {
  cls.def("__getstate__", &get_state)
      .def("__setstate__", &set_state)
      .def("__setstate__", &set_state_threads, nb::arg("state"), nb::arg("num_threads"));
}

}  // namespace simloom
