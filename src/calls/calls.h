// The Batch methods that run simulations: argument checks on the calling
// thread, then one dispatch.
#ifndef SIMLOOM_CALLS_CALLS_H_
#define SIMLOOM_CALLS_CALLS_H_

#include <cstdint>

#include "batch/batch.h"
#include "calls/array_view.h"

namespace simloom {

// step1: end with mj_step1 instead of the Batch's forward setting
void step(Batch& b, const ArrayView* ids, int32_t nstep, const ArrayView* history,
          bool step1 = false);
void forward(Batch& b, const ArrayView* ids);
void reset(Batch& b, const ArrayView* ids, int32_t keyframe);
void set_const(Batch& b, const ArrayView* ids);

struct RayArgs {
  const ArrayView& pnt;
  const ArrayView& vec;
  const ArrayView& dist;
  const ArrayView* geomid;
  const ArrayView* normal;
  const ArrayView* geomgroup;
  bool flg_static;
  const ArrayView* bodyexclude;
  const ArrayView* ids;
};
void rays(Batch& b, const RayArgs& args);

void jac(Batch& b, const ArrayView* jacp, const ArrayView* jacr, const ArrayView& point,
         const ArrayView& body, const ArrayView* ids);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_CALLS_H_
