// set_const: mj_setConst per simulation on its own expanded values, expanding
// every further field it changed, until a pass changes nothing new.
#include "calls/calls.h"
#include "calls/preflight.h"
#include "calls/dispatch.h"

namespace simloom {

namespace {

// expands the fields the last pass flagged; false if there were none
bool expand_changed(Batch& b, const CallLock& lock) {
  bool any = false;
  for (size_t i = 0; i < b.set_const_fields().size(); ++i) {
    if (!b.set_const_changed(i).exchange(0, std::memory_order_relaxed)) continue;
    b.expand(*b.set_const_fields()[i], false, false, lock);
    any = true;
  }
  return any;
}

}  // namespace

void set_const(Batch& b, const ArrayView* ids) {
  Selection targets = parse_ids(b.num_sims(), ids);
  DetachedCall call(b);
  check_no_callbacks();  // refused alike whether or not there is work
  // a later pass recomputes what an earlier one expanded: stopping between
  // them would leave simulations half done, so set_const runs to its end
  b.interrupt().begin(false, nullptr);
  if (!b.has_worker_models()) return;  // nothing expanded: nothing to recompute
  for (size_t i = 0; i < b.set_const_fields().size(); ++i) b.set_const_changed(i).store(0);

  for (;;) {
    run_selected(b, call.lock(), CallKind::SetConst, targets, 0, nullptr);
    if (!expand_changed(b, call.lock())) break;
    // the fields just expanded are recomputed for every simulation
    targets = Selection{};
  }
  call.finish();
}

}  // namespace simloom
