// HeldLog: while held, MuJoCo's warning messages are kept instead of printed,
// counted per kind of text with the last text of each kind, so a run of many
// simulations on many threads can report them once, grouped, instead of
// interleaving them on stderr. The trap's log handler calls hold_message on
// worker threads inside trapped frames: it allocates nothing, takes no lock
// and cannot throw.
#ifndef SIMLOOM_TRAP_HELD_LOG_H_
#define SIMLOOM_TRAP_HELD_LOG_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <mujoco/mujoco.h>

namespace simloom {

// true if msg was kept; false lets the handler print it as before (not held,
// not a warning, or more kinds of text than the fixed storage has slots for)
bool hold_message(const mjLogMessage* msg) noexcept;

// holders nest: messages are kept while at least one is active
void hold_log(bool on);

// the kept (count, last text) pairs in order of first arrival, then forgets them
std::vector<std::pair<uint64_t, std::string>> take_held_log();

// for tests: marks the last slot as a writer inside hold_message leaves it
// (on), or lets it go (off)
void occupy_held_slot(const char* text, bool on);

}  // namespace simloom

#endif  // SIMLOOM_TRAP_HELD_LOG_H_
