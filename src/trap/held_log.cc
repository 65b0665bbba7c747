#include "trap/held_log.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <type_traits>

namespace simloom {

namespace {

constexpr int kSlots = 64;

// one kind of text: numbers aside, the same message
struct Slot {
  std::atomic<uint64_t> key{0};  // 0: free
  std::atomic<uint64_t> count{0};
  std::atomic_flag busy = ATOMIC_FLAG_INIT;  // guards text; writers that find it taken skip
  char text[sizeof(mjLogMessage::subject)] = {};
};
static_assert(std::is_trivially_destructible_v<Slot>, "slots need no cleanup at exit");

Slot slots[kSlots];
std::atomic<int> holders{0};

// FNV-1a of the text without its digits and signs, so "at DOF 3, time 0.01"
// and "at DOF 7, time 0.25" are one kind; never 0
uint64_t text_key(const char* text) noexcept {
  uint64_t h = 1469598103934665603ull;
  for (const char* c = text; *c; ++c) {
    if ((*c >= '0' && *c <= '9') || *c == '.' || *c == '-' || *c == '+') continue;
    h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  }
  return h | 1;
}

void keep_text(Slot& slot, const char* text) noexcept {
  if (slot.busy.test_and_set(std::memory_order_acquire)) return;  // another writer has it
  std::strncpy(slot.text, text, sizeof slot.text - 1);
  slot.text[sizeof slot.text - 1] = '\0';
  slot.busy.clear(std::memory_order_release);
}

// a parent's worker may have been inside keep_text at the fork: in the child
// no thread will ever clear its flag, and take_held_log would wait on it
// forever. The child has one thread now, so every flag is free
void free_slots_in_child() noexcept {
  for (Slot& slot : slots) slot.busy.clear(std::memory_order_relaxed);
}

const bool registered_for_fork = pthread_atfork(nullptr, nullptr, free_slots_in_child) == 0;

}  // namespace

bool hold_message(const mjLogMessage* msg) noexcept {
  if (msg->level != mjLOG_WARNING || holders.load(std::memory_order_acquire) == 0) return false;
  const uint64_t key = text_key(msg->subject);
  for (Slot& slot : slots) {
    uint64_t seen = slot.key.load(std::memory_order_acquire);
    if (seen == 0 && slot.key.compare_exchange_strong(seen, key)) seen = key;
    if (seen != key) continue;
    slot.count.fetch_add(1, std::memory_order_relaxed);
    keep_text(slot, msg->subject);
    return true;
  }
  return false;
}

void occupy_held_slot(const char* text, bool on) {
  (void)registered_for_fork;
  Slot& slot = slots[kSlots - 1];
  if (on) {
    slot.key.store(text_key(text), std::memory_order_release);
    slot.count.store(1, std::memory_order_relaxed);
    slot.busy.test_and_set(std::memory_order_acquire);
  } else {
    slot.busy.clear(std::memory_order_release);
  }
}

void hold_log(bool on) { holders.fetch_add(on ? 1 : -1, std::memory_order_acq_rel); }

std::vector<std::pair<uint64_t, std::string>> take_held_log() {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (Slot& slot : slots) {
    if (slot.key.load(std::memory_order_acquire) == 0) continue;
    while (slot.busy.test_and_set(std::memory_order_acquire)) {
    }
    uint64_t count = slot.count.exchange(0);
    if (count) out.emplace_back(count, slot.text);
    slot.text[0] = '\0';
    slot.key.store(0, std::memory_order_release);
    slot.busy.clear(std::memory_order_release);
  }
  return out;
}

}  // namespace simloom
