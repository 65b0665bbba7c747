// Arrays a call writes must not share memory with what it reads or with the
// Batch's own arrays: workers write them while others still read, so an
// overlap would corrupt results or other simulations.
#ifndef SIMLOOM_CALLS_OVERLAP_H_
#define SIMLOOM_CALLS_OVERLAP_H_

#include <cstdint>
#include <vector>

#include "batch/batch.h"
#include "calls/array_view.h"

namespace simloom {

// the bytes of a C-contiguous argument; empty for an absent or zero-size one
struct Span {
  const char* name;
  uintptr_t begin = 0;
  uintptr_t end = 0;
};
Span span_of(const ArrayView* a, const char* name);

// ValueError "<output> shares memory with <other>" for the first output that
// overlaps another output, an input, or memory the Batch hands out
// entered attached, without CallMutex
void check_apart(Batch& b, const std::vector<Span>& outputs, const std::vector<Span>& inputs);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_OVERLAP_H_
