// The integers MuJoCo indexes its arrays with, checked against the arrays they
// index and against what its compiler derives from the rest of the model:
// MuJoCo reads them unchecked on every step, so one out of place reads outside
// an array or, worse, reads the wrong element in silence.
#ifndef SIMLOOM_FIELDS_INDEX_RULES_H_
#define SIMLOOM_FIELDS_INDEX_RULES_H_

#include <mujoco/mujoco.h>

namespace simloom {

// ValueError unless every size fits the 32-bit extents the field tables hold
// (before any table of the model is built)
void check_model_sizes_fit(const mjModel* m);

// ValueError naming the first address, count or id that reaches outside the
// array or the objects it indexes; sums are formed in 64 bits
void check_index_ranges(const mjModel* m);

// ValueError naming the first index field that differs from what MuJoCo's
// compiler derives from the fields it is made of, and the rule it breaks
void check_derived_indices(const mjModel* m);

// whether the rules above or the structure check read this field: a
// simulation whose expanded rows change one of them is checked by all of them
bool is_index_field(const char* name);

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_INDEX_RULES_H_
