#include "batch/held_log.h"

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
