// Batched mj_jac: one point per simulation, attached to a body.
#include <stdexcept>
#include <vector>

#include "calls/calls.h"
#include "calls/overlap.h"
#include "calls/dispatch.h"

namespace simloom {

namespace {

constexpr const char* kBodyLength = "body must have num_sims entries";
constexpr const char* kBodyRange = "body ids must be in [0, nbody)";

struct JacQuery {
  const void* point;
  bool float32;
  uint64_t n;  // 3 x nv
  void* jacp;
  void* jacr;
  const int32_t* body;

  // float32 outputs: mj_jac fills float64 temporaries from the worker's stack
  void narrow(const mjModel* m, mjData* d, int32_t sim, const mjtNum pos[3]) const noexcept {
    mj_markStack(d);
    mjtNum* tp = jacp ? mj_stackAllocNum(d, n) : nullptr;
    mjtNum* tr = jacr ? mj_stackAllocNum(d, n) : nullptr;
    mj_jac(m, d, tp, tr, pos, body[sim]);
    float* outp = static_cast<float*>(jacp);
    float* outr = static_cast<float*>(jacr);
    for (uint64_t i = 0; i < n; ++i) {
      if (tp) outp[uint64_t(sim) * n + i] = static_cast<float>(tp[i]);
      if (tr) outr[uint64_t(sim) * n + i] = static_cast<float>(tr[i]);
    }
    mj_freeStack(d);
  }

  void operator()(const mjModel* m, mjData* d, int32_t sim) const noexcept {
    mj_kinematics(m, d);
    mj_comPos(m, d);
    mjtNum pos[3];
    for (int j = 0; j < 3; ++j) {
      const uint64_t k = 3 * uint64_t(sim) + j;
      pos[j] = float32 ? mjtNum(static_cast<const float*>(point)[k])
                       : static_cast<const mjtNum*>(point)[k];
    }
    if (float32) {
      narrow(m, d, sim, pos);
      return;
    }
    mjtNum* outp = jacp ? static_cast<mjtNum*>(jacp) + uint64_t(sim) * n : nullptr;
    mjtNum* outr = jacr ? static_cast<mjtNum*>(jacr) + uint64_t(sim) * n : nullptr;
    mj_jac(m, d, outp, outr, pos, body[sim]);
  }
};

}  // namespace

void jac(Batch& b, const ArrayView* jacp, const ArrayView* jacr, const ArrayView& point,
         const ArrayView& body, const ArrayView* ids) {
  const int64_t n = b.num_sims();
  const int64_t nv = b.template_model()->nv;
  const ElemType ft = point.is(kDlFloat, 32) ? ElemType::Float32 : ElemType::Float64;

  JacQuery q{};
  q.float32 = ft == ElemType::Float32;
  q.n = 3 * static_cast<uint64_t>(nv);
  q.point = check_array(point, "point", ft, {n, 3});
  if (jacp) q.jacp = check_array(*jacp, "jacp", ft, {n, 3, nv});
  if (jacr) q.jacr = check_array(*jacr, "jacr", ft, {n, 3, nv});
  if (body.shape[0] != n) throw std::invalid_argument(kBodyLength);
  // the workers read a checked copy: the caller's array may alias an output
  // (jacp) or be written by another thread while the call runs
  require_cpu(body, "body");
  const int32_t* given = static_cast<const int32_t*>(body.data);
  std::vector<int32_t> checked(given, given + n);
  for (int32_t id : checked) {
    if (id < 0 || id >= b.template_model()->nbody) throw std::invalid_argument(kBodyRange);
  }
  q.body = checked.data();
  // body may share memory with an output: the workers read the copy
  check_apart(b, {span_of(jacp, "jacp"), span_of(jacr, "jacr")}, {span_of(&point, "point")});

  QueryFunction query = make_query(q);
  dispatch_query(b, ids, query);
}

}  // namespace simloom
