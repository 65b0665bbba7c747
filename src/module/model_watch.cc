// ModelWatch for Python: the env layer's check for writes to the model a user holds.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "fields/model_watch.h"
#include "module/surface.h"

namespace simloom {

using namespace nb::literals;

namespace {

// the watch and the Python model whose memory it reads, kept alive together
struct PyModelWatch {
  // Declared before watch, so it is destroyed after it: the model's memory is still there while
  // the watch is torn down.
  nb::object model;
  ModelWatch watch;
  PyModelWatch(nb::object model, mjModel* m) : model(std::move(model)), watch(m) {}
};

// The pointer is borrowed from the Python object and is good only while that object lives, which
// is why PyModelWatch stores both.
mjModel* model_of(const nb::object& model) {
  nb::object mj_model = nb::module_::import_("mujoco").attr("MjModel");
  // PyObject_IsInstance gives 1 for an MjModel or a subclass. This must pass before _address is
  // read as a pointer, since other MuJoCo types carry an _address too.
  if (PyObject_IsInstance(model.ptr(), mj_model.ptr()) != 1) {
    throw nb::type_error("model must be a mujoco.MjModel");
  }
  return reinterpret_cast<mjModel*>(nb::cast<uint64_t>(model.attr("_address")));
}

void construct(PyModelWatch* self, nb::object model) {
  // The address is taken in its own statement because the next line moves model away, and the
  // evaluation order of arguments within one call is not fixed.
  mjModel* m = model_of(model);
  new (self) PyModelWatch(std::move(model), m);
}

}  // namespace

// Python sees the holder, not ModelWatch itself, so each method is a lambda that forwards to
// w.watch.
void def_model_watch(nb::module_& m) {
  nb::class_<PyModelWatch>(m, "ModelWatch",
                           "The fields of an MjModel written since their values were last "
                           "accepted: one memcmp against a shadow copy.")
      .def("__init__", &construct, "model"_a)
      .def("changed", [](const PyModelWatch& w, bool assets) { return w.watch.changed(assets); },
           "assets"_a = false)
      .def("changed_fields",
           [](const PyModelWatch& w, bool assets) { return w.watch.changed_fields(assets); },
           "assets"_a = false)
      .def("previous",
           [](const PyModelWatch& w, const std::string& name) {
             // Raw memory carried in a std::string. It goes out as nb::bytes with an explicit size
             // because values can contain zero bytes and need not be valid UTF-8.
             std::string bytes = w.watch.previous(name);
             return nb::bytes(bytes.data(), bytes.size());
           },
           "name"_a)
      .def("current",
           [](const PyModelWatch& w, const std::string& name) {
             std::string bytes = w.watch.current(name);
             return nb::bytes(bytes.data(), bytes.size());
           },
           "name"_a)
      .def("accept",
           [](PyModelWatch& w, const std::vector<std::string>& names) { w.watch.accept(names); },
           "names"_a)
      .def("restore",
           [](PyModelWatch& w, const std::vector<std::string>& names) { w.watch.restore(names); },
           "names"_a)
      .def("fields", [](const PyModelWatch& w) { return w.watch.fields(); });
}

}  // namespace simloom
