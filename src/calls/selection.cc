/*
 * Turns the caller's optional ids argument into a Selection. A bool mask is scanned in index order
 * and an index array is checked entry by entry, so both end as a strictly ascending list within
 * the batch. An absent argument selects every simulation, while an empty index array selects none.
 */
#include "calls/selection.h"

#include <cstring>
#include <stdexcept>

namespace simloom {

namespace {

Selection from_mask(int32_t num_sims, const ArrayView& mask) {
  if (mask.shape[0] != num_sims) {
    throw std::invalid_argument("a boolean ids mask must have num_sims entries");
  }
  Selection s;
  s.all = false;
  const uint8_t* bytes = static_cast<const uint8_t*>(mask.data);
  for (int32_t i = 0; i < num_sims; ++i) {
    if (bytes[i]) s.ids.push_back(i);
  }
  return s;
}

int64_t read_id(const ArrayView& ids, int64_t i) {
  if (ids.is(kDlInt, 32)) return static_cast<const int32_t*>(ids.data)[i];
  if (ids.is(kDlInt, 64)) return static_cast<const int64_t*>(ids.data)[i];
  throw std::invalid_argument("ids must be int32, int64 or a bool mask");
}

}  // namespace

Selection parse_ids(int32_t num_sims, const ArrayView* ids) {
  if (!ids) return Selection{};
  require_cpu(*ids, "ids");
  if (ids->is(kDlBool, 8)) return from_mask(num_sims, *ids);

  const int64_t n = ids->shape[0];
  Selection s;
  s.all = false;
  s.ids.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    int64_t value = read_id(*ids, i);
    // Tested at 64 bits, before the narrowing below. Comparing with the previous id refuses both
    // disorder and repeats: {1, 4, 4} fails at i = 2.
    if (value < 0 || value >= num_sims || (i > 0 && value <= s.ids[i - 1])) {
      throw std::invalid_argument("ids must be sorted, unique and in range");
    }
    s.ids[i] = static_cast<int32_t>(value);
  }
  return s;
}

}  // namespace simloom
