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

// what the last check of each integer expansion found valid; a row equal to
// its snapshot is not checked again, so a call without writes pays a memcmp
struct ExpansionCheck {
  struct Snapshot {
    const Expansion* expansion;
    std::unique_ptr<uint8_t[]> rows;  // num_sims rows, as last validated
  };
  std::vector<Snapshot> snapshots;
  mjModel* scratch = nullptr;  // the template with one simulation's integers applied
  bool mujoco_check = true;    // false if the template itself fails MuJoCo's check

  ExpansionCheck() = default;
  ExpansionCheck(const ExpansionCheck&) = delete;
  ExpansionCheck& operator=(const ExpansionCheck&) = delete;
  ~ExpansionCheck();
};

// ValueError naming the simulation, the field and the element of the first
// selected simulation whose expanded integers MuJoCo cannot run with;
// CallMutex must be held
void check_expanded_fields(Batch& b, const Selection& selection);

// ValueError naming the first integer of a model that nothing vouches for (a
// snapshot's template) that MuJoCo cannot run with: the structure it derives
// when it compiles, the rules for expanded integers applied to every field,
// and MuJoCo's own reference check
void check_model_integers(const mjModel* m);

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_VALIDATE_H_
