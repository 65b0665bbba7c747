/*
 * Gathers the simulations that fail during one call and turns them into a single exception.
 * begin_call empties the logs and advances the call number, workers then record into their own
 * logs, and raise_if_failed merges those after the join. A simulation counts as failed while its
 * stamp equals the current call number, so starting a call normally leaves the stamps alone.
 */
#include "batch/failures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simloom {

namespace {

constexpr const char* kTextLost = "(message lost: out of memory)";

}  // namespace

FailureLog::~FailureLog() { std::free(entries_); }

void FailureLog::add(int32_t sim, uint64_t order, const char* text) noexcept {
  if (count_ == capacity_) {
    // Capacity runs 4, 8, 16 and so on; clear() keeps the buffer, so later calls reuse it.
    const int64_t grown = capacity_ ? 2 * capacity_ : 4;
    void* p = std::realloc(entries_, sizeof(Entry) * uint64_t(grown));
    if (!p) return;  // the stamp still marks sim failed
    entries_ = static_cast<Entry*>(p);
    capacity_ = grown;
  }
  Entry& e = entries_[count_++];
  e.sim = sim;
  e.order = order;
  std::snprintf(e.text, sizeof e.text, "%s", text);
}

Failures::Failures(int32_t num_sims, int32_t nworkers)
    : num_sims_(num_sims),
      stamps_(new uint32_t[uint64_t(num_sims)]()),
      logs_(new FailureLog[uint64_t(nworkers)]),
      nworkers_(nworkers) {}

void Failures::begin_call() noexcept {
  for (int32_t w = 0; w < nworkers_; ++w) logs_[w].clear();
  next_order_.store(0, std::memory_order_relaxed);
  // stamp 0 means never failed: after 2^32 calls every stamp starts afresh
  if (++call_ == 0) {
    std::memset(stamps_.get(), 0, sizeof(uint32_t) * uint64_t(num_sims_));
    call_ = 1;
  }
}

void Failures::record(int32_t worker, int32_t sim, const char* text) noexcept {
  // a simulation runs on one worker per pass, and passes are joined in between
  if (stamps_[sim] == call_) return;
  stamps_[sim] = call_;
  // The order number is taken even when add drops the text, so next_order_ counts every failed
  // simulation.
  logs_[worker].add(sim, next_order_.fetch_add(1, std::memory_order_relaxed), text);
}

void Failures::raise_if_failed() const {
  const uint64_t total = next_order_.load(std::memory_order_relaxed);
  if (total == 0) return;
  std::vector<const FailureLog::Entry*> entries;
  for (int32_t w = 0; w < nworkers_; ++w) {
    for (int64_t i = 0; i < logs_[w].count(); ++i) entries.push_back(&logs_[w].entry(i));
  }
  // The merge below walks simulations upwards and relies on this order.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->sim < b->sim; });

  std::vector<int64_t> failed;
  std::vector<std::string> messages;
  const FailureLog::Entry* first = nullptr;
  if (entries.size() == total) {
    for (const auto* e : entries) {
      failed.push_back(e->sim);
      messages.emplace_back(e->text);
      if (!first || e->order < first->order) first = e;
    }
  } else {
    // some texts found no memory: the stamps still name every failed simulation
    size_t k = 0;
    for (int32_t sim = 0; sim < num_sims_; ++sim) {
      if (stamps_[sim] != call_) continue;
      failed.push_back(sim);
      // If 2, 5 and 9 failed but 5 lost its text, k already points at 9 when sim is 5, so 5 gets
      // kTextLost and k stays.
      const bool logged = k < entries.size() && entries[k]->sim == sim;
      messages.emplace_back(logged ? entries[k]->text : kTextLost);
      if (logged && (!first || entries[k]->order < first->order)) first = entries[k];
      if (logged) ++k;
    }
  }
  // first is null only when no text was kept; failed[0] is then the lowest failed simulation, not
  // the earliest.
  std::string what = first ? "sim " + std::to_string(first->sim) + ": " + first->text
                           : "sim " + std::to_string(failed[0]) + ": " + kTextLost;
  throw SimulationFailure(std::move(what), std::move(failed), std::move(messages));
}

}  // namespace simloom
