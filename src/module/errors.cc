// SimulationError: the Python exception of a call in which simulations failed,
// carrying every failed simulation, made from the core's SimulationFailure.
#include <cstdint>

#include <nanobind/eval.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "batch/failures.h"
#include "module/docstrings.h"
#include "module/errors.h"

namespace simloom {

namespace {

// a Python class, so that it pickles (process pools, Ray) and can be raised by
// layers that gather failures from several batches
constexpr const char* kClassSource = R"py(
import numpy as _np

class SimulationError(RuntimeError):
    def __init__(self, message, failed=(), messages=()):
        super().__init__(message)
        self.failed = _np.array(failed, dtype=_np.int64).reshape(-1)
        self.messages = [str(text) for text in messages]

    def __reduce__(self):
        return (type(self), (str(self), self.failed, self.messages))
)py";

PyObject* error_class = nullptr;

nb::object failed_array(const std::vector<int64_t>& failed) {
  nb::object np = nb::module_::import_("numpy");
  nb::object out = np.attr("empty")(failed.size(), "dtype"_a = "int64");
  nb::ndarray<int64_t, nb::ndim<1>, nb::c_contig> view = nb::cast<decltype(view)>(out);
  for (size_t i = 0; i < failed.size(); ++i) view(i) = failed[i];
  return out;
}

void translate(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const SimulationFailure& e) {
    nb::list messages;
    for (const std::string& text : e.messages) messages.append(nb::str(text.c_str()));
    nb::object error = nb::handle(error_class)(e.what(), failed_array(e.failed), messages);
    PyErr_SetObject(error_class, error.ptr());
  }
}

}  // namespace

void register_errors(nb::module_& m) {
  nb::dict scope;
  scope["__name__"] = m.attr("__name__");
  scope["__builtins__"] = nb::module_::import_("builtins");
  nb::exec(nb::str(kClassSource), scope);
  nb::object cls = scope["SimulationError"];
  cls.attr("__doc__") = doc::kSimulationError;
  cls.attr("__qualname__") = "SimulationError";
  m.attr("SimulationError") = cls;
  error_class = cls.inc_ref().ptr();  // lives as long as the process
  nb::register_exception_translator(translate);
}

}  // namespace simloom
