// Expanded integer fields: the ids, counts, addresses and enum values that
// MuJoCo indexes with, checked on the calling thread before a call uses them,
// so that a bad value raises instead of reading out of bounds on a worker.
#ifndef SIMLOOM_FIELDS_VALIDATE_H_
#define SIMLOOM_FIELDS_VALIDATE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include <mujoco/mujoco.h>

#include "fields/field_host.h"
#include "fields/field_store.h"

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

std::unique_ptr<ExpansionCheck> make_expansion_check(const mjModel* template_model);

// for every listed simulation (list null: the first count) whose integer rows
// in store differ from their checked rows: a copy of the rows is taken once,
// checked, and stored as the checked rows. ValueError naming the simulation,
// the field and the element of the first one MuJoCo cannot run with. Only
// FieldStore::check, whose owner holds CallMutex, calls it
void check_expansions(const FieldHost& host, const FieldStore& store, ExpansionCheck& c,
                      const int32_t* list, int32_t count);

// ValueError naming the first integer of a model that nothing vouches for (a
// snapshot's template) that MuJoCo cannot run with: the structure it derives
// when it compiles, the rules for expanded integers applied to every field,
// and MuJoCo's own reference check
void check_model_integers(const mjModel* m);

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_VALIDATE_H_
