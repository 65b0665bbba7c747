// Pickle support for Batch.
#ifndef SIMLOOM_MODULE_PICKLE_H_
#define SIMLOOM_MODULE_PICKLE_H_

#include <nanobind/nanobind.h>

#include "batch/batch.h"

namespace simloom {

namespace nb = nanobind;

void add_pickling(nb::class_<Batch>& cls);

}  // namespace simloom

#endif  // SIMLOOM_MODULE_PICKLE_H_
