/*
 * Moves simulation state between a flat row of mjtNum and an mjData by walking a short list of
 * parts, each a byte offset and an element count. plan builds that list from a fixed table and
 * clears exact_; verify then runs the list and MuJoCo's own functions side by side and sets exact_
 * if they agree. It has to follow plan, since it reads the parts, size and mask stored there. The
 * row carries no markers between parts, so both copies rely on their order alone.
 */
#include "batch/state_copy.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace simloom {

namespace {

struct Component {
  int bit;
  int32_t member;
  bool pointer;
  bool byte;
};

// mjtState's components in bit order, which is the order of the state vector
const Component kComponents[] = {
    {mjSTATE_TIME, offsetof(mjData, time), false, false},
    {mjSTATE_QPOS, offsetof(mjData, qpos), true, false},
    {mjSTATE_QVEL, offsetof(mjData, qvel), true, false},
    {mjSTATE_ACT, offsetof(mjData, act), true, false},
    {mjSTATE_HISTORY, offsetof(mjData, history), true, false},
    {mjSTATE_WARMSTART, offsetof(mjData, qacc_warmstart), true, false},
    {mjSTATE_CTRL, offsetof(mjData, ctrl), true, false},
    {mjSTATE_QFRC_APPLIED, offsetof(mjData, qfrc_applied), true, false},
    {mjSTATE_XFRC_APPLIED, offsetof(mjData, xfrc_applied), true, false},
    {mjSTATE_EQ_ACTIVE, offsetof(mjData, eq_active), true, true},
    {mjSTATE_MOCAP_POS, offsetof(mjData, mocap_pos), true, false},
    {mjSTATE_MOCAP_QUAT, offsetof(mjData, mocap_quat), true, false},
    {mjSTATE_USERDATA, offsetof(mjData, userdata), true, false},
    {mjSTATE_PLUGIN, offsetof(mjData, plugin_state), true, false},
};
static_assert(sizeof(mjtBool) == 1, "eq_active is a byte array");

}  // namespace

void StateCopy::copy_out(const mjData* d, mjtNum* row) const noexcept {
  for (int32_t i = 0; i < nparts_; ++i) {
    const Part& p = parts_[i];
    const char* at = reinterpret_cast<const char*>(d) + p.member;
    // The buffer's address is loaded from d on each call: the plan keeps only offsets, so it
    // serves any mjData of the same model. time sits in the struct itself and is used in place.
    const void* src = p.pointer ? *reinterpret_cast<void* const*>(at) : at;
    if (p.byte) {
      const mjtByte* bytes = static_cast<const mjtByte*>(src);
      for (int32_t j = 0; j < p.count; ++j) row[j] = bytes[j];
    } else {
      std::memcpy(row, src, sizeof(mjtNum) * p.count);
    }
    row += p.count;
  }
}

void StateCopy::copy_in(const mjtNum* row, mjData* d) const noexcept {
  for (int32_t i = 0; i < nparts_; ++i) {
    const Part& p = parts_[i];
    char* at = reinterpret_cast<char*>(d) + p.member;
    void* dst = p.pointer ? *reinterpret_cast<void**>(at) : at;
    if (p.byte) {
      mjtByte* bytes = static_cast<mjtByte*>(dst);
      // A test against zero, not a cast: 0.5 and NAN become 1 and -0.0 becomes 0, where a cast
      // would turn 0.5 into 0.
      for (int32_t j = 0; j < p.count; ++j) bytes[j] = row[j] != 0;
    } else {
      std::memcpy(dst, row, sizeof(mjtNum) * p.count);
    }
    row += p.count;
  }
}

void StateCopy::plan(const mjModel* m, int mask) {
  mask_ = mask;
  nparts_ = 0;
  size_ = 0;
  exact_ = false;
  for (const Component& c : kComponents) {
    if (!(mask & c.bit)) continue;
    // Empty components get no part. A mask bit that the table lacks adds nothing to size_, so if
    // it has elements verify finds a total smaller than MuJoCo's.
    const int32_t count = mj_stateSize(m, c.bit);
    size_ += count;
    if (count > 0) parts_[nparts_++] = Part{c.member, count, c.pointer, c.byte};
  }
}

void StateCopy::verify(const mjModel* m, mjData* a, mjData* b, mjtNum* scratch) noexcept {
  // a component this table does not know (a newer MuJoCo) falls back to MuJoCo
  exact_ = size_ == mj_stateSize(m, mask_) && matches_mujoco(m, a, b, scratch);
}

// the plan against MuJoCo: setting a state with distinct values in every
// element (and byte values MuJoCo must turn into 0 or 1, each in every byte
// position) into two reset mjData leaves their buffers equal byte for byte,
// and getting it back gives the same row
bool StateCopy::matches_mujoco(const mjModel* m, mjData* a, mjData* b,
                               mjtNum* scratch) const noexcept {
  constexpr int32_t kByteValues = 8;
  const mjtNum byte_values[kByteValues] = {0.0, 1.0, 0.5, -0.0, 2.7, 1e-300, NAN, -1.0};
  mjtNum* row = scratch;
  mjtNum* ours = scratch + size_;
  mjtNum* theirs = scratch + 2 * size_;
  for (int32_t turn = 0; turn < kByteValues; ++turn) {
    int32_t k = 0;
    for (int32_t i = 0; i < nparts_; ++i) {
      for (int32_t j = 0; j < parts_[i].count; ++j, ++k) {
        // With turn 1, k = 2 gives 0.25 + 3 + 1 = 4.25, and a byte element at j = 7 gets
        // byte_values[0].
        row[k] = parts_[i].byte ? byte_values[(j + turn) % kByteValues] : 0.25 + k * 1.5 + turn;
      }
    }
    mj_resetData(m, a);
    mj_resetData(m, b);
    mj_setState(m, a, row, mask_);
    copy_in(row, b);
    // The lengths are compared first so that memcmp stays inside both buffers. time lies outside
    // buffer and needs its own comparison.
    if (a->nbuffer != b->nbuffer || std::memcmp(a->buffer, b->buffer, a->nbuffer) != 0 ||
        std::memcmp(&a->time, &b->time, sizeof(mjtNum)) != 0) {
      return false;
    }
    mj_getState(m, a, theirs, mask_);
    copy_out(a, ours);
    if (std::memcmp(ours, theirs, sizeof(mjtNum) * size_) != 0) return false;
  }
  return true;
}

}  // namespace simloom
