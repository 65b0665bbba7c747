// The records behind bound mjData fields (a Binding) and expanded model fields
// (an Expansion), and the element copies that every field transfer goes through.
#ifndef SIMLOOM_FIELDS_FIELD_RECORD_H_
#define SIMLOOM_FIELDS_FIELD_RECORD_H_

#include <cstdint>
#include <memory>

#include <mujoco/mujoco.h>

#include "registry/field_info.h"

namespace simloom {

// num_sims rows of one field: the memory of the array handed to Python
struct FieldRows {
  const FieldInfo* field = nullptr;
  bool float32 = false;               // values are float32 conversions of mjtNum
  uint64_t row_bytes = 0;             // 0 for a view
  std::unique_ptr<uint8_t[]> values;  // none for a view

  uint8_t* row(int32_t sim) const { return values.get() + uint64_t(sim) * row_bytes; }
};

struct Binding : FieldRows {
  std::unique_ptr<uint8_t[]> last_written;  // input copies only
  int32_t state_offset = -1;                // view: first element within a state row
  bool post_constraint = false;             // filled by mj_rnePostConstraint only

  bool is_view() const { return state_offset >= 0; }
  uint8_t* last_row(int32_t sim) const { return last_written.get() + uint64_t(sim) * row_bytes; }
};

struct Expansion : FieldRows {
  // integer fields only: the rows the workers apply. MuJoCo indexes with these
  // values, and the caller's array can change at any moment from any thread,
  // so each row here is a copy taken once and checked on the calling thread.
  // Float fields are read from values as they are: a racing write gives one
  // value or the other, never an out-of-range access
  std::unique_ptr<uint8_t[]> checked;

  bool is_checked() const { return checked != nullptr; }
  uint8_t* checked_row(int32_t sim) const { return checked.get() + uint64_t(sim) * row_bytes; }
  const uint8_t* worker_row(int32_t sim) const { return is_checked() ? checked_row(sim) : row(sim); }
};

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

// expansions (mjModel and mjOption fields): the worker's model gets the rows
// the workers may read; what mj_setConst computed goes back to both
void apply_expansion(const Expansion& e, int32_t sim, mjModel* m) noexcept;
void write_back_expansion(const Expansion& e, int32_t sim, const mjModel* m) noexcept;

// zeroed rows for num_sims simulations, sized in 64 bits; bad_alloc if too large
std::unique_ptr<uint8_t[]> make_rows(const FieldRows& rows, int32_t num_sims);
void init_rows(FieldRows& rows, const FieldInfo& f, int32_t num_sims, bool float32);

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_FIELD_RECORD_H_
