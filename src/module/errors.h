// The module's exception types.
#ifndef SIMLOOM_MODULE_ERRORS_H_
#define SIMLOOM_MODULE_ERRORS_H_

#include <nanobind/nanobind.h>

namespace simloom {

namespace nb = nanobind;
using namespace nb::literals;

// defines SimulationError in m and translates SimulationFailure into it
void register_errors(nb::module_& m);

}  // namespace simloom

#endif  // SIMLOOM_MODULE_ERRORS_H_
