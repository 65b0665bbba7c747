// Which simulations a call runs: all of them, or a strictly ascending list.
#ifndef SIMLOOM_CALLS_SELECTION_H_
#define SIMLOOM_CALLS_SELECTION_H_

#include <cstdint>
#include <vector>

#include "calls/array_view.h"

namespace simloom {

struct Selection {
  bool all = true;
  std::vector<int32_t> ids;  // when not all

  int32_t count(int32_t num_sims) const {
    return all ? num_sims : static_cast<int32_t>(ids.size());
  }
  const int32_t* list() const { return all ? nullptr : ids.data(); }
};

// ids: none for every simulation, a bool mask, or int32/int64 indices
Selection parse_ids(int32_t num_sims, const ArrayView* ids);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_SELECTION_H_
