// Batched mj_ray: every ray of every selected simulation against its own geometry.
#include <stdexcept>

#include "calls/calls.h"
#include "calls/overlap.h"
#include "calls/dispatch.h"

namespace simloom {

namespace {

// Turns one caller request into a query object of raw pointers, then has the dispatcher run that
// object for the selected simulations. For each simulation the query recomputes the geometry
// poses, then casts the rays one by one and writes the results straight into the caller's arrays.
// The element type of pnt decides which instance of the casting loop runs, and vec, dist and
// normal must share it. The query owns none of the memory it points to, and an optional array left
// out stays a null pointer that the loop tests for.
constexpr const char* kPntRank = "pnt must have shape (num_sims, nray, 3)";
constexpr const char* kBodyExcludeLength = "bodyexclude must have nray entries";

struct RayQuery {
  uint64_t nray;
  const void* pnt;
  bool float32;
  const void* vec;
  const mjtByte* geomgroup;
  mjtByte flg_static;
  const int32_t* bodyexclude;
  void* normal;
  void* dist;
  int32_t* geomid;

  template <typename T>
  void cast(const mjModel* m, mjData* d, int32_t sim) const noexcept {
    const T* p = static_cast<const T*>(pnt);
    const T* v = static_cast<const T*>(vec);
    T* out_dist = static_cast<T*>(dist);
    T* out_normal = static_cast<T*>(normal);
    for (uint64_t i = 0; i < nray; ++i) {
      // Rows are numbered over the whole batch, not over the selection: with nray 5, ray 3 of
      // simulation 2 is row 13, and its origin starts at element 39. Widening sim first keeps the
      // product in 64 bits.
      const uint64_t r = uint64_t(sim) * nray + i;
      mjtNum origin[3] = {mjtNum(p[3 * r]), mjtNum(p[3 * r + 1]), mjtNum(p[3 * r + 2])};
      mjtNum dir[3] = {mjtNum(v[3 * r]), mjtNum(v[3 * r + 1]), mjtNum(v[3 * r + 2])};
      // a ray that hits nothing keeps id -1 and gets a zero normal
      int hit = -1;
      mjtNum n[3] = {0, 0, 0};
      // Indexed by i, not r: one exclusion list serves every simulation. For mj_ray, -1 excludes
      // no body.
      int exclude = bodyexclude ? bodyexclude[i] : -1;
      mjtNum x = mj_ray(m, d, origin, dir, geomgroup, flg_static, exclude, &hit,
                        out_normal ? n : nullptr);
      out_dist[r] = static_cast<T>(x);
      if (geomid) geomid[r] = hit;
      if (out_normal) {
        // mj_ray returns a negative distance for a miss, so the sign of x tells hit from miss.
        for (int j = 0; j < 3; ++j) out_normal[3 * r + j] = x < 0 ? T(0) : static_cast<T>(n[j]);
      }
    }
  }

  void operator()(const mjModel* m, mjData* d, int32_t sim) const noexcept {
    // mj_ray reads world poses from mjData, which are derived from qpos. Without this pass the
    // rays would meet whatever poses d held before.
    mj_kinematics(m, d);
    if (m->nflex) mj_flex(m, d);
    if (float32) {
      cast<float>(m, d, sim);
    } else {
      cast<mjtNum>(m, d, sim);
    }
  }
};

}  // namespace

void rays(Batch& b, const RayArgs& a) {
  const int64_t n = b.num_sims();
  // The rank is checked before shape[1] is read as the ray count, which sizes all the other
  // checks.
  if (a.pnt.ndim != 3) throw std::invalid_argument(kPntRank);
  const int64_t nray = a.pnt.shape[1];
  const ElemType ft = a.pnt.is(kDlFloat, 32) ? ElemType::Float32 : ElemType::Float64;

  RayQuery q{};
  q.nray = static_cast<uint64_t>(nray);
  q.float32 = ft == ElemType::Float32;
  q.pnt = check_array(a.pnt, "pnt", ft, {n, nray, 3});
  q.vec = check_array(a.vec, "vec", ft, {n, nray, 3});
  q.dist = check_array(a.dist, "dist", ft, {n, nray});
  if (a.geomid) {
    q.geomid = static_cast<int32_t*>(check_array(*a.geomid, "geomid", ElemType::Int32, {n, nray}));
  }
  if (a.normal) q.normal = check_array(*a.normal, "normal", ft, {n, nray, 3});
  // geomgroup and bodyexclude are read straight from caller memory: CPU only
  if (a.geomgroup) {
    require_cpu(*a.geomgroup, "geomgroup");
    q.geomgroup = static_cast<const mjtByte*>(a.geomgroup->data);
  }
  if (a.bodyexclude) {
    if (a.bodyexclude->shape[0] != nray) throw std::invalid_argument(kBodyExcludeLength);
    require_cpu(*a.bodyexclude, "bodyexclude");
    q.bodyexclude = static_cast<const int32_t*>(a.bodyexclude->data);
  }
  q.flg_static = a.flg_static ? 1 : 0;
  // Results are written while later rays are still to be read, so an output that shared memory
  // with pnt or vec could change rays not yet cast.
  check_apart(b, {span_of(&a.dist, "dist"), span_of(a.geomid, "geomid"), span_of(a.normal, "normal")},
              {span_of(&a.pnt, "pnt"), span_of(&a.vec, "vec"), span_of(a.geomgroup, "geomgroup"),
               span_of(a.bodyexclude, "bodyexclude")});

  QueryFunction query = make_query(q);
  dispatch_query(b, a.ids, query);
}

}  // namespace simloom
