// hold_log / take_held_log: the Python side of HeldLog (simloom.logs).
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "batch/held_log.h"
#include "module/docstrings.h"
#include "module/surface.h"

namespace simloom {

void def_held_log(nb::module_& m) {
  m.def("hold_log", &hold_log, nb::arg("on"), doc::kHoldLog);
  m.def("take_held_log", &take_held_log, doc::kTakeHeldLog);
}

}  // namespace simloom
