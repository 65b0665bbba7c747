#include "workers/pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "workers/clock.h"
#include "workers/pool_counters.h"

namespace simloom {

namespace {

// how long idle workers and the waiting caller poll before they block
constexpr int64_t kSpinNs = 50000;
// wake-ups each helper passes on when it gets into a run
constexpr int32_t kPassOn = 2;
// how often a blocked caller runs its wait hook
constexpr auto kHookPeriod = std::chrono::milliseconds(2);

// The admission word entry_, high bit to low:
//   bit 63       the run is closed
//   bits 48..62  helpers the run wants (15 bits)
//   bit 47       the last worker's place is spare: its thread stays out, and a
//                waiting caller takes it, counted inside only
//   bits 24..46  helpers that got in (23 bits)
//   bits 0..23   helpers inside now (24 bits)
// The wanted count lives in the word so that a helper never reads a field the
// next run may be writing; a helper gets in by adding kAdmitOne + 1 in one CAS
constexpr int kInsideBits = 24;
constexpr int kAdmittedShift = kInsideBits;
constexpr int kAdmittedBits = 23;
constexpr int kSpareShift = kAdmittedShift + kAdmittedBits;
constexpr int kWantedShift = 48;
constexpr int kClosedShift = 63;
constexpr uint64_t kClosed = uint64_t(1) << kClosedShift;
constexpr uint64_t kSpare = uint64_t(1) << kSpareShift;
constexpr uint64_t kAdmitOne = uint64_t(1) << kAdmittedShift;
constexpr uint64_t kInsideMask = (uint64_t(1) << kInsideBits) - 1;
constexpr uint64_t kAdmittedMask = (uint64_t(1) << kAdmittedBits) - 1;
constexpr int32_t kMaxWanted = (1 << (kClosedShift - kWantedShift)) - 1;
static_assert(kSpareShift + 1 == kWantedShift, "admitted fills bits 24..46, spare is bit 47");
static_assert(kClosedShift - kWantedShift == 15, "wanted fills bits 48..62");
static_assert(kMaxWanted < (int64_t(1) << kAdmittedBits), "admitted and inside hold any wanted count");

int32_t admitted(uint64_t e) {
  return static_cast<int32_t>((e >> kAdmittedShift) & kAdmittedMask);
}
int32_t wanted(uint64_t e) { return static_cast<int32_t>((e >> kWantedShift) & kMaxWanted); }
int32_t inside(uint64_t e) { return static_cast<int32_t>(e & kInsideMask); }

// a helper's bit in the bell's masks: its own in pools of up to 33 workers; in
// larger ones a ring for one also wakes those that share its bit, to wait again
uint32_t bell_bit(int32_t worker) { return uint32_t(1) << ((worker - 1) % 32); }

}  // namespace

WorkerPool::WorkerPool(int32_t count)
    : count_(count < 1 ? 1 : count), chunk_counters_(new Counter[count_]), beds_(new Bed[count_]) {
  entry_.store(kClosed);
  asleep_.reserve(count_);
  threads_.reserve(count_ - 1);
  try {
    for (int32_t w = 1; w < count_; ++w) {
      threads_.emplace_back(&WorkerPool::worker_loop, this, w);
    }
  } catch (...) {
    destroy();
    throw;
  }
}

WorkerPool::~WorkerPool() { destroy(); }

void WorkerPool::destroy() {
  stop_.exchange(true);
  generation_.fetch_add(1);
  wake_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

int64_t WorkerPool::unclaimed() const {
  int64_t left = 0;
  for (int32_t c = 0; c < parts_; ++c) {
    left += std::max<int64_t>(0, chunk_begin(c + 1) -
                                     chunk_counters_[c].next.load(std::memory_order_relaxed));
  }
  return left;
}

void WorkerPool::claim_loop(int32_t worker) {
  const PoolTask& task = *task_;
  for (int32_t i = 0; i < parts_; ++i) {
    int32_t c = (worker + i) % parts_;
    int64_t end = chunk_begin(c + 1);
    for (;;) {
      int64_t k = chunk_counters_[c].next.fetch_add(1, std::memory_order_relaxed);
      if (k >= end) break;
      task.call(task.self, worker, static_cast<int32_t>(k));
    }
  }
}

// a helper gets in while the run is open and short of helpers; the run's
// parameters it reads afterwards are those of the run it got into, since the
// caller writes them before it opens a run and cannot open the next one while
// a helper is inside. A run that leaves a spare place keeps the last worker's
// thread out
bool WorkerPool::join(int32_t worker) {
  uint64_t e = entry_.load(std::memory_order_acquire);
  for (;;) {
    if ((e & kClosed) || admitted(e) >= wanted(e)) return false;
    if ((e & kSpare) && worker == count_ - 1) return false;
    if (entry_.compare_exchange_weak(e, e + kAdmitOne + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return true;
    }
  }
}

// the spare place is not one of the helpers the run wants: it counts inside
// only, so that a thread that left it can take it again while the run is open
bool WorkerPool::join_spare() {
  uint64_t e = entry_.load(std::memory_order_acquire);
  for (;;) {
    if ((e & kClosed) || !(e & kSpare)) return false;
    if (entry_.compare_exchange_weak(e, e + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return true;
    }
  }
}

// one position of the open run, from the first chunk with any left
bool WorkerPool::claim_one(int32_t worker) {
  for (int32_t c = 0; c < parts_; ++c) {
    if (chunk_counters_[c].next.load(std::memory_order_relaxed) >= chunk_begin(c + 1)) continue;
    int64_t k = chunk_counters_[c].next.fetch_add(1, std::memory_order_relaxed);
    if (k >= chunk_begin(c + 1)) continue;
    task_->call(task_->self, worker, static_cast<int32_t>(k));
    return true;
  }
  return false;
}

void WorkerPool::leave() {
  uint64_t e = entry_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if ((e & kClosed) && inside(e) == 0) {
    { std::lock_guard<std::mutex> lock(mutex_); }
    work_done_.notify_one();
  }
}

// A helper blocks only if no run opened since `seen` (checked under the lock
// that wake-ups pop sleepers with, so none is lost), on top of the stack of
// sleepers. Waking the top wakes the helper that was at work last: after a
// millisecond asleep a core comes back faster (its halt is shallower) and
// warmer than one that has slept through the last ten runs, as every helper
// of a pool of ten did when they took turns on a shared condition variable
bool WorkerPool::sleep(int32_t worker, uint64_t seen) {
  Bed& bed = beds_[worker];
  {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    if (generation_.load() != seen) return false;
    bed.woken.store(false, std::memory_order_relaxed);
    asleep_.push_back(worker);
    sleepers_.fetch_add(1);
  }
  for (;;) {
    const uint32_t rung = bell_.rung();
    if (bed.woken.load(std::memory_order_acquire)) return true;
    bell_.wait(rung, bell_bit(worker));
  }
}

// the `count` helpers on top of the stack, in one ring, but the thread an
// open run keeps out of its spare place; how many it woke. Always under the
// lock: a helper that has just found no new run may not be counted asleep yet,
// and destroy must still find it there
int32_t WorkerPool::wake_top(int32_t count) {
  if (count <= 0) return 0;
  const uint64_t e = entry_.load(std::memory_order_acquire);
  const int32_t out = (e & kSpare) && !(e & kClosed) ? count_ - 1 : -1;
  uint32_t mask = 0;
  int32_t woke = 0;
  {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    for (size_t i = asleep_.size(); i-- > 0 && woke < count;) {
      const int32_t worker = asleep_[i];
      if (worker == out) continue;
      asleep_.erase(asleep_.begin() + i);
      beds_[worker].woken.store(true, std::memory_order_release);
      mask |= bell_bit(worker);
      ++woke;
    }
    sleepers_.fetch_sub(woke);
  }
  if (mask) bell_.ring(mask);
  return woke;
}

// a run's wake-up may skip the lock when nobody sleeps: a helper falling asleep
// as the run opens is left to the next run's wake-up
bool WorkerPool::wake_one() { return sleepers_.load() > 0 && wake_top(1) == 1; }
void WorkerPool::wake_all() { wake_top(count_); }

// the spare place's thread, woken for a run that keeps it out, hands the
// wake-up to another sleeper while the run is still short of helpers
void WorkerPool::hand_wake_on() {
  const uint64_t e = entry_.load(std::memory_order_acquire);
  if ((e & kSpare) && !(e & kClosed) && admitted(e) < wanted(e)) wake_one();
}

// a helper that gets in passes the run's wake-ups on: all in one system call
// when the run wants every sleeper (the helper pays for it, not the caller),
// else two, so that the last of k arrives after about log2(k) wake latencies;
// only while the work left pays for one more (a helper that passes on too late
// spends a wake-up of its own time on one that arrives after the run)
void WorkerPool::pass_wakes_on() {
  if (unclaimed() <= inside(entry_.load(std::memory_order_relaxed))) return;
  const int32_t asleep = sleepers_.load();
  if (asleep > 1 && policy_.pass_all(asleep)) {
    wake_all();
    return;
  }
  for (int32_t i = 0; i < kPassOn; ++i) {
    // the caller and the helpers inside are at work
    const int32_t working = inside(entry_.load(std::memory_order_relaxed)) + 1;
    if (!policy_.pass_on(unclaimed(), working)) break;
    wake_one();
  }
}

// the caller times its wake-up: what it costs decides how many are worth waking
void WorkerPool::wake_helpers(int32_t count) {
  const int32_t now = policy_.plan(count, sleepers_.load());
  if (now == 0) return;
  const int64_t start = now_ns();
  const int32_t woke = wake_top(now);
  if (woke > 0) policy_.caller_woke(now_ns() - start, woke);
}

// the caller's share; it times its own positions, and if it set out with too
// few helpers, it wakes more once it sees how long the rest will take
void WorkerPool::caller_loop() {
  const PoolTask& task = *task_;
  const int64_t start = now_ns();
  int64_t done = 0;
  for (int32_t c = 0; c < parts_; ++c) {
    const int64_t end = chunk_begin(c + 1);
    for (;;) {
      int64_t k = chunk_counters_[c].next.fetch_add(1, std::memory_order_relaxed);
      if (k >= end) break;
      task.call(task.self, 0, static_cast<int32_t>(k));
      ++done;
      if (policy_.decided() || (done & 3) != 0) continue;
      const int64_t spent = now_ns() - start;
      if (!policy_.recheck_due(spent)) continue;
      const int32_t more = policy_.worth(helpers_, unclaimed() * spent / done) - policy_.woken();
      if (sleepers_.load() > 0) wake_helpers(more);
    }
  }
  policy_.positions_took(done, now_ns() - start);
}

void WorkerPool::close_and_wait(const PoolWaitHook* hook) {
  uint64_t e = entry_.fetch_or(kClosed, std::memory_order_acq_rel);
  last_helpers_ = admitted(e);
  auto done = [&] { return inside(entry_.load(std::memory_order_acquire)) == 0; };
  if (inside(e) == 0 || spin_until(done, kSpinNs)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hook) {
    work_done_.wait(lock, done);
    return;
  }
  while (!work_done_.wait_for(lock, kHookPeriod, done)) hook->call(hook->self);
}

void WorkerPool::run(int32_t total, const PoolTask& task, const PoolWaitHook* hook,
                     bool spare) {
  task_ = &task;
  total_ = total < 0 ? 0 : total;
  parts_ = std::max(1, std::min(count_, total_));
  last_helpers_ = 0;
  policy_.start_run(true);
  if (parts_ == 1) {
    for (int32_t k = 0; k < total_; ++k) task.call(task.self, 0, k);
    return;
  }
  for (int32_t c = 0; c < parts_; ++c) {
    chunk_counters_[c].next.store(chunk_begin(c), std::memory_order_relaxed);
  }
  tally(pool_counters().runs);
  tally(pool_counters().positions, total_);
  // opens the run to helpers: with a spare place, to the threads but the last
  helpers_ = spare ? std::min(parts_ - 1, count_ - 2) : parts_ - 1;
  const uint64_t want = static_cast<uint64_t>(std::min(helpers_, kMaxWanted));
  const int64_t opened = now_ns();
  entry_.store((want << kWantedShift) | (spare ? kSpare : 0), std::memory_order_release);
  generation_.fetch_add(1);
  policy_.start_run(sleepers_.load() == 0);
  if (!policy_.decided()) {
    const int32_t want = policy_.worth_at_open(helpers_, total_);
    wake_helpers(want);
    policy_.decide(want == helpers_);
  }
  caller_loop();
  const int64_t closed = now_ns();
  close_and_wait(hook);
  const int64_t joined = now_ns();
  tally(pool_counters().join_ns, joined - closed);
  policy_.learn(total_, joined - opened, last_helpers_);
}

void WorkerPool::worker_loop(int32_t worker) {
  uint64_t seen = 0;
  for (;;) {
    const bool slept =
        !spin_until([&] { return generation_.load() != seen; }, kSpinNs) && sleep(worker, seen);
    // the generation before stop_: destroy sets stop_ before it moves the generation on, so a
    // worker that reads destroy's generation here also reads stop_ set, and one that reads an
    // older generation finds it moved on when it next waits. The other order loses the wake-up
    // of a worker that reads stop_ just before destroy and its generation just after: it then
    // waits for a generation that never comes, and destroy's join waits for it for ever
    seen = generation_.load();
    if (stop_.load()) return;
    if (!join(worker)) {
      if (slept && worker == count_ - 1) hand_wake_on();
      continue;
    }
    if (slept) policy_.arrived();
    pass_wakes_on();
    claim_loop(worker);
    leave();
  }
}

}  // namespace simloom
