// Element copies between MuJoCo structures and per-simulation rows.
#include <cstring>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "fields/field_record.h"

#include <mujoco/mujoco.h>

namespace simloom {

// float32 may be set only for mjtNum fields, as the source is then read as mjtNum whatever
// elem_type says.
void copy_to_row(const FieldInfo& f, bool float32, const void* src, void* row) noexcept {
  if (!float32) {
    std::memcpy(row, src, f.bytes());
    return;
  }
  const mjtNum* s = static_cast<const mjtNum*>(src);
  float* r = static_cast<float*>(row);
  for (uint64_t i = 0, n = f.count(); i < n; ++i) r[i] = static_cast<float>(s[i]);
}

void copy_from_row(const FieldInfo& f, bool float32, const void* row, void* dst) noexcept {
  if (!float32) {
    std::memcpy(dst, row, f.bytes());
    return;
  }
  const float* r = static_cast<const float*>(row);
  mjtNum* d = static_cast<mjtNum*>(dst);
  for (uint64_t i = 0, n = f.count(); i < n; ++i) d[i] = static_cast<mjtNum>(r[i]);
}

// Unchanged elements are skipped to keep full precision in dst: 0.1 narrowed to float32 and
// widened again would come back as about 0.1000000015. Comparing bits also means an untouched NaN
// counts as unchanged, while 0.0 replaced by -0.0 counts as a write.
void copy_changed_from_row(const FieldInfo& f, bool float32, const void* row, const void* last,
                           void* dst) noexcept {
  const uint64_t e = float32 ? sizeof(float) : f.elem_size;
  const uint8_t* v = static_cast<const uint8_t*>(row);
  const uint8_t* l = static_cast<const uint8_t*>(last);
  uint8_t* p = static_cast<uint8_t*>(dst);
  for (uint64_t i = 0, n = f.count(); i < n; ++i) {
    if (std::memcmp(v + i * e, l + i * e, e) == 0) continue;
    if (float32) {
      float x;
      std::memcpy(&x, v + i * e, sizeof x);
      // The two sides have different strides here: element 3 is read at byte 12 of the row but
      // written at byte 24 of dst, with 8-byte mjtNum.
      reinterpret_cast<mjtNum*>(p)[i] = static_cast<mjtNum>(x);
    } else {
      std::memcpy(p + i * e, v + i * e, e);
    }
  }
}

std::unique_ptr<uint8_t[]> make_rows(const FieldRows& rows, int32_t num_sims) {
  const uint64_t n = static_cast<uint64_t>(num_sims);
  // Dividing keeps the test itself from overflowing. An empty field has row_bytes 0 and still gets
  // a non-null, zero-length array, so null tests on last_written and checked keep their meaning.
  if (rows.row_bytes != 0 && n > SIZE_MAX / rows.row_bytes) throw std::bad_alloc();
  return std::unique_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(n * rows.row_bytes)]());
}

void init_rows(FieldRows& rows, const FieldInfo& f, int32_t num_sims, bool float32) {
  rows.field = &f;
  rows.float32 = float32;
  // Seven mjtNum values kept as float32 take 28 bytes a row instead of 56. make_rows reads this,
  // so it must be set first.
  rows.row_bytes = f.count() * (float32 ? sizeof(float) : f.elem_size);
  rows.values = make_rows(rows, num_sims);
}

void copy_in(const Binding& binding, int32_t sim, mjData* d) noexcept {
  // Without last_written the binding is an output or a view, and there is no write to detect.
  if (!binding.last_written) return;
  const uint8_t* row = binding.row(sim);
  const uint8_t* last = binding.last_row(sim);
  if (std::memcmp(row, last, binding.row_bytes) == 0) return;
  copy_changed_from_row(*binding.field, binding.float32, row, last, binding.field->in(d));
}

// Not for views, which have no values to write to. Levelling last_written with the row marks it as
// having no pending write.
void copy_out(const Binding& binding, int32_t sim, mjData* d) noexcept {
  uint8_t* row = binding.row(sim);
  copy_to_row(*binding.field, binding.float32, binding.field->in(d), row);
  if (binding.last_written) std::memcpy(binding.last_row(sim), row, binding.row_bytes);
}

void apply_expansion(const Expansion& e, int32_t sim, mjModel* m) noexcept {
  copy_from_row(*e.field, e.float32, e.worker_row(sim), e.field->in(m));
}

void write_back_expansion(const Expansion& e, int32_t sim, const mjModel* m) noexcept {
  copy_to_row(*e.field, e.float32, e.field->in(m), e.row(sim));
  // Integer fields are never float32, so the native bytes fit the row. With both copies equal, the
  // row no longer counts as changed by the caller.
  if (e.is_checked()) std::memcpy(e.checked_row(sim), e.field->in(m), e.row_bytes);
}

}  // namespace simloom
