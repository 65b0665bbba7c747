// The structure MuJoCo derives from a model's kinematic trees when it compiles
// it (sparsity patterns of the inertia, the maps between them, the body-dof
// pattern), recomputed and compared, for a model whose integers nothing vouches
// for: its solvers index with these values and never check them.
#ifndef SIMLOOM_FIELDS_MODEL_STRUCTURE_H_
#define SIMLOOM_FIELDS_MODEL_STRUCTURE_H_

#include <mujoco/mujoco.h>

namespace simloom {

// ValueError naming the first element that differs from what MuJoCo derives,
// or the first parent id that breaks the trees' order (a parent before its child)
void check_model_structure(const mjModel* m);

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_MODEL_STRUCTURE_H_
