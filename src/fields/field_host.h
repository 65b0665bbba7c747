// FieldHost: what the field records need of the simulations they keep rows
// for. The Batch that owns a FieldStore is its host; nothing here reaches
// into the Batch's other state.
#ifndef SIMLOOM_FIELDS_FIELD_HOST_H_
#define SIMLOOM_FIELDS_FIELD_HOST_H_

#include <cstdint>

#include <mujoco/mujoco.h>

#include "registry/field_info.h"

namespace simloom {

class FieldHost {
 public:
  virtual int32_t num_sims() const = 0;
  // the compiled model every simulation starts from, and its model-field table
  virtual const mjModel* template_model() const = 0;
  virtual const FieldTable& model_fields() const = 0;

  // an mjData no call is using, to seed input copies on
  virtual mjData* idle_data() const = 0;
  // sim's stored state and warnings into d; runs inside the trap
  virtual void load_stored(int32_t sim, mjData* d) const noexcept = 0;

  // one model copy per worker, all or none: expanded fields are applied to them
  virtual void ensure_worker_models() = 0;

 protected:
  ~FieldHost() = default;
};

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_FIELD_HOST_H_
