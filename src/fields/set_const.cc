// set_const: mj_setConst per simulation on its own expanded values, expanding
// every further field it changed, until a pass changes nothing new.
#include "calls/preflight.h"
#include "fields/fields.h"
#include "workers/dispatch.h"

namespace simloom {

void set_const(Batch& b, const ArrayView* ids) {
  Selection targets = parse_ids(b.num_sims, ids);
  DetachedCall call(b);
  check_no_callbacks();  // refused alike whether or not there is work
  if (b.worker_models.empty()) return;  // nothing expanded: nothing to recompute

  for (;;) {
    run_selected(b, CallKind::SetConst, targets, 0, nullptr);
    if (b.changed_fields.empty()) break;
    FieldSet changed;
    changed.swap(b.changed_fields);
    for (const FieldInfo* f : changed) make_expansion(b, *f, false);
    // the fields just expanded are recomputed for every simulation
    targets = Selection{};
  }
  call.finish();
}

}  // namespace simloom
