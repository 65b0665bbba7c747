// The checks every call passes on the calling thread before any simulation
// runs: a refused call changes nothing.
#ifndef SIMLOOM_CALLS_PREFLIGHT_H_
#define SIMLOOM_CALLS_PREFLIGHT_H_

#include "batch/batch.h"
#include "calls/selection.h"

namespace simloom {

// ValueError if a MuJoCo physics callback is installed, if a selected
// simulation's expanded integer fields are ones MuJoCo cannot run with, or if
// its expanded enableflags turn sleep on. Leaves the checked rows of the
// integer expansions, which the workers read, as the caller's rows were
void preflight(Batch& b, const Selection& selection, const CallLock& lock);

// ValueError naming the first of MuJoCo's global physics callbacks that is set
void check_no_callbacks();

// after the join: SimulationFailure if any simulation failed. A physics
// callback set now was installed by another thread during the call, and the
// simulations that ran into it failed: each failure then says so
void raise_failures(const Batch& b);

}  // namespace simloom

#endif  // SIMLOOM_CALLS_PREFLIGHT_H_
