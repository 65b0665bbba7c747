// The integration state moved between a state row and an mjData without
// mj_getState / mj_setState, which look up the size of every component on
// every call: on a pendulum that lookup is a sixth of a step. A plan lists the
// model's non-empty components in MuJoCo's order, once. A Batch uses the plan
// only if it reproduces both functions bit for bit on its model (checked at
// construction), and calls them otherwise.
#ifndef SIMLOOM_BATCH_STATE_COPY_H_
#define SIMLOOM_BATCH_STATE_COPY_H_

#include <cstdint>

#include <mujoco/mujoco.h>

namespace simloom {

class StateCopy {
 public:
  // the plan for the state of m with these bits, unchecked (exact() false)
  void plan(const mjModel* m, int mask);
  // checks the plan against MuJoCo on two scratch mjData of m, which it
  // overwrites, and 3 * mj_stateSize(m, mask) numbers of scratch; from then on
  // get and set use the plan if it matched. Holds nothing with a destructor:
  // it may run inside the trap
  void verify(const mjModel* m, mjData* a, mjData* b, mjtNum* scratch) noexcept;

  bool exact() const { return exact_; }
  // MuJoCo's functions from now on, as on a model the plan does not match: the
  // test module's way to run a Batch on that path
  void use_mujoco() { exact_ = false; }

  void get(const mjModel* m, const mjData* d, mjtNum* row) const noexcept {
    if (exact_) {
      copy_out(d, row);
    } else {
      mj_getState(m, d, row, mask_);
    }
  }
  void set(const mjModel* m, mjData* d, const mjtNum* row) const noexcept {
    if (exact_) {
      copy_in(row, d);
    } else {
      mj_setState(m, d, row, mask_);
    }
  }

 private:
  struct Part {
    int32_t member;  // byte offset in mjData of the value, or of the pointer to it
    int32_t count;
    bool pointer;
    bool byte;       // mjtByte in mjData, mjtNum in the row
  };

  void copy_out(const mjData* d, mjtNum* row) const noexcept;
  void copy_in(const mjtNum* row, mjData* d) const noexcept;
  bool matches_mujoco(const mjModel* m, mjData* a, mjData* b, mjtNum* scratch) const noexcept;

  Part parts_[16] = {};
  int32_t nparts_ = 0;
  int32_t size_ = 0;
  int mask_ = 0;
  bool exact_ = false;
};

}  // namespace simloom

#endif  // SIMLOOM_BATCH_STATE_COPY_H_
