// A Batch made before fork() and used in the child: the parent's worker threads
// do not exist there, and a lock that one of them (or another thread of the
// parent) held at the fork stays held for ever. Every call compares the
// Batch's fork count with the process's on entry (one load) and, in a child,
// rebuilds the pool and the Batch's locks first.
#ifndef SIMLOOM_BATCH_FORK_H_
#define SIMLOOM_BATCH_FORK_H_

#include <atomic>
#include <cstdint>

namespace simloom {

class Batch;

// how many times this process's lineage has forked since the module loaded;
// counted by a pthread_atfork child handler
extern std::atomic<uint64_t> forks_seen;

// registers the handler (once per process); called by every Batch constructor
uint64_t watch_forks();

// rebuilds the pool and resets CallMutex of a Batch made
// before the last fork; safe to race from several threads of the child
void repair_after_fork(Batch& b);

// on call entry, before CallMutex is taken
void check_fork(Batch& b);

// true if b's pool belongs to a parent process: it can be neither joined nor
// destroyed here and must be leaked
bool pool_is_foreign(const Batch& b);

}  // namespace simloom

#endif  // SIMLOOM_BATCH_FORK_H_
