/*
 * Supplies the mutex identity and the throw behind CallLock's check.
 */
#include "batch/call_lock.h"

#include <stdexcept>

#include "batch/batch.h"

namespace simloom {

// CallLock only compares this address.
const void* call_mutex_of(const Batch& b) { return &b.call_mutex(); }

void refuse_call_lock() { throw std::logic_error("a Batch's records changed without its CallMutex"); }

}  // namespace simloom
