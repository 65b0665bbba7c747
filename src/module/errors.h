// The module's exception types.
#ifndef SIMLOOM_MODULE_ERRORS_H_
#define SIMLOOM_MODULE_ERRORS_H_

#include <exception>

#include <nanobind/nanobind.h>

namespace simloom {

namespace nb = nanobind;
using namespace nb::literals;

// raised by a call whose Python exception is already set (the translator
// leaves it as it is)
struct PythonErrorAlreadySet : std::exception {
  const char* what() const noexcept override { return "Python error already set"; }
};

// defines SimulationError in m and translates SimulationFailure into it
void register_errors(nb::module_& m);

}  // namespace simloom

#endif  // SIMLOOM_MODULE_ERRORS_H_
