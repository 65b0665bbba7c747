// Batched contact counts: mj_kinematics and mj_collision, without the rest of a forward.
#include "calls/calls.h"
#include "calls/overlap.h"
#include "calls/dispatch.h"

namespace simloom {

namespace {

struct ContactQuery {
  int32_t* ncon;

  void operator()(const mjModel* m, mjData* d, int32_t sim) const noexcept {
    // contacts depend on the positions alone: the stages after collision are not needed
    mj_kinematics(m, d);
    mj_collision(m, d);
    ncon[sim] = d->ncon;
  }
};

}  // namespace

void count_contacts(Batch& b, const ArrayView& ncon, const ArrayView* ids) {
  ContactQuery q{static_cast<int32_t*>(check_array(ncon, "ncon", ElemType::Int32, {b.num_sims()}))};
  check_apart(b, {span_of(&ncon, "ncon")}, {});
  QueryFunction query = make_query(q);
  dispatch_query(b, ids, query);
}

}  // namespace simloom
