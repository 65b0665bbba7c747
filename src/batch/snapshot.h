// Snapshot: a whole Batch as one byte string, so that it pickles for checkpoints,
// process pools and remote workers. It holds the model's binary form, the
// constructor's arguments, every row the Batch keeps per simulation, and every
// expansion and binding with its values, so pending writes survive the trip.
// Arrays handed out are not part of it.
#ifndef SIMLOOM_BATCH_SNAPSHOT_H_
#define SIMLOOM_BATCH_SNAPSHOT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "batch/batch.h"

namespace simloom {

// the bytes of b; CallMutex must be held
uint64_t snapshot_size(const Batch& b);
void write_snapshot(const Batch& b, uint8_t* out, uint64_t size);

// a checked snapshot: pointers into the caller's buffer, valid while it lives
struct Snapshot {
  struct Record {
    std::string name;
    bool float32;
    const uint8_t* values;
    uint64_t bytes;
    const uint8_t* last_written;  // input copies only
  };
  const uint8_t* model;
  uint64_t model_bytes;
  int32_t num_sims;
  int32_t num_threads;
  bool forward;
  bool rne_post_constraint;
  int32_t nstate;
  const uint8_t* state_rows;
  const uint8_t* state_shadow;
  const uint8_t* warning_rows;
  const uint8_t* model_scalar_rows;
  std::vector<Record> expansions;
  std::vector<Record> bindings;
};

// the hash that seals a snapshot: over its bytes but the last 8, which hold it
uint64_t snapshot_checksum(const uint8_t* p, uint64_t n);

// ValueError for anything but an intact snapshot of this format; reads
// nothing outside data and allocates nothing that its size does not bound
Snapshot parse_snapshot(const uint8_t* data, uint64_t size);

// the model of a parsed snapshot, loaded through MuJoCo's binary reader and
// checked before a Batch exists: ValueError unless MuJoCo can run with its
// integers and every size and flag of the snapshot fits it. The caller deletes it
mjModel* load_snapshot_model(const Snapshot& s);

// fills a Batch built from the snapshot's model and arguments
void restore_snapshot(Batch& b, const Snapshot& s);

}  // namespace simloom

#endif  // SIMLOOM_BATCH_SNAPSHOT_H_
