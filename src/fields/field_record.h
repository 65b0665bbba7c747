// One record per bound mjData field (a Binding) or expanded model field (an
// Expansion), and the element copies that every field transfer goes through.
#ifndef SIMLOOM_FIELDS_FIELD_RECORD_H_
#define SIMLOOM_FIELDS_FIELD_RECORD_H_

#include <cstdint>
#include <memory>

#include <mujoco/mujoco.h>

#include "registry/field_info.h"

namespace simloom {

struct FieldRecord {
  const FieldInfo* field = nullptr;
  bool float32 = false;                     // values are float32 conversions of mjtNum
  uint64_t row_bytes = 0;                   // 0 for a view
  std::unique_ptr<uint8_t[]> values;        // num_sims rows; none for a view
  std::unique_ptr<uint8_t[]> last_written;  // input copies only
  int32_t state_offset = -1;                // view: first element within a state row
  bool post_constraint = false;             // filled by mj_rnePostConstraint only

  bool is_view() const { return state_offset >= 0; }
  uint8_t* row(int32_t sim) const { return values.get() + uint64_t(sim) * row_bytes; }
  uint8_t* last_row(int32_t sim) const { return last_written.get() + uint64_t(sim) * row_bytes; }
};

using Binding = FieldRecord;
using Expansion = FieldRecord;

// the one primitive for moving a field between MuJoCo memory and a row:
// native bytes, or mjtNum narrowed to / widened from float32
void copy_to_row(const FieldInfo& f, bool float32, const void* src, void* row) noexcept;
void copy_from_row(const FieldInfo& f, bool float32, const void* row, void* dst) noexcept;

// writes only the elements where row and last differ (by bit pattern)
void copy_changed_from_row(const FieldInfo& f, bool float32, const void* row, const void* last,
                           void* dst) noexcept;

// bindings (mjData fields): pending writes in, results out
void copy_in(const Binding& binding, int32_t sim, mjData* d) noexcept;
void copy_out(const Binding& binding, int32_t sim, mjData* d) noexcept;

// expansions (mjModel and mjOption fields)
void apply_expansion(const Expansion& e, int32_t sim, mjModel* m) noexcept;
void write_back_expansion(const Expansion& e, int32_t sim, const mjModel* m) noexcept;

std::unique_ptr<FieldRecord> make_field_record(const FieldInfo& f, int32_t num_sims, bool float32,
                                               bool with_last_written);

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_FIELD_RECORD_H_
