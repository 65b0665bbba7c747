// Expanded integer fields: the ids, counts, addresses and enum values that
// MuJoCo indexes with, checked on the calling thread before a call uses them,
// so that a bad value raises instead of reading out of bounds on a worker.
#ifndef SIMLOOM_FIELDS_VALIDATE_H_
#define SIMLOOM_FIELDS_VALIDATE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include <mujoco/mujoco.h>

#include "batch/batch.h"
#include "calls/selection.h"

namespace simloom {

// the scratch model a check runs MuJoCo's own reference check on
struct ExpansionCheck {
  mjModel* scratch = nullptr;  // the template with one simulation's integers applied
  bool mujoco_check = true;    // false if the template itself fails MuJoCo's check

  ExpansionCheck() = default;
  ExpansionCheck(const ExpansionCheck&) = delete;
  ExpansionCheck& operator=(const ExpansionCheck&) = delete;
  ~ExpansionCheck();
};

std::unique_ptr<ExpansionCheck> make_expansion_check(const Batch& b);

// for every selected simulation whose integer rows differ from their checked
// rows: a copy of the rows is taken once, checked, and stored as the checked
// rows. ValueError naming the simulation, the field and the element of the
// first one MuJoCo cannot run with. The calling thread runs it, under CallMutex
void check_expansions(const Batch& b, ExpansionCheck& c, const Selection& selection);

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_VALIDATE_H_
