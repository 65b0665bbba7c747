// Failures: every simulation whose MuJoCo call failed during one Batch call, with
// MuJoCo's text, recorded on the workers without a lock and without throwing.
#ifndef SIMLOOM_BATCH_FAILURES_H_
#define SIMLOOM_BATCH_FAILURES_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <mujoco/mujoco.h>

namespace simloom {

// texts are cut to MuJoCo's own message length
constexpr size_t kFailureTextSize = sizeof(mjLogMessage::subject);

// the failures one worker recorded in the current call; only that worker writes
// it while the pool runs, and only the caller reads it after the join
class FailureLog {
 public:
  FailureLog() = default;
  ~FailureLog();
  FailureLog(const FailureLog&) = delete;
  FailureLog& operator=(const FailureLog&) = delete;

  // grows with malloc, so an exhausted heap loses the text, never the failure
  void add(int32_t sim, uint64_t order, const char* text) noexcept;
  void clear() noexcept { count_ = 0; }

  struct Entry {
    int32_t sim;
    uint64_t order;  // position among the call's failures, over all workers
    char text[kFailureTextSize];
  };
  int64_t count() const { return count_; }
  const Entry& entry(int64_t i) const { return entries_[i]; }

 private:
  Entry* entries_ = nullptr;
  int64_t count_ = 0;
  int64_t capacity_ = 0;
};

// what a call raises: every failed simulation in ascending order, and what()
// the first failure recorded, "sim N: text"
class SimulationFailure : public std::runtime_error {
 public:
  SimulationFailure(std::string first, std::vector<int64_t> failed,
                    std::vector<std::string> messages)
      : std::runtime_error(std::move(first)),
        failed(std::move(failed)),
        messages(std::move(messages)) {}
  std::vector<int64_t> failed;
  std::vector<std::string> messages;
};

// the failure record of one Batch: one log per worker, and per simulation the
// stamp of the last call it failed in, so that a simulation failing twice in
// one call (set_const runs passes) is reported once, with its first text
class Failures {
 public:
  Failures(int32_t num_sims, int32_t nworkers);

  // at the start of every call, with no worker running
  void begin_call() noexcept;
  // on the worker that ran sim; outside the trapped frames
  void record(int32_t worker, int32_t sim, const char* text) noexcept;
  // after the join: throws SimulationFailure if any simulation failed
  void raise_if_failed() const;

 private:
  int32_t num_sims_;
  uint32_t call_ = 0;
  std::unique_ptr<uint32_t[]> stamps_;
  std::unique_ptr<FailureLog[]> logs_;
  int32_t nworkers_;
  alignas(64) std::atomic<uint64_t> next_order_{0};
};

}  // namespace simloom

#endif  // SIMLOOM_BATCH_FAILURES_H_
