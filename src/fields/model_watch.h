// A shadow of the parts of a caller's mjModel that a write can change, kept so
// that one pass of memcmp tells whether anything was written since it was taken,
// and which fields.
#ifndef SIMLOOM_FIELDS_MODEL_WATCH_H_
#define SIMLOOM_FIELDS_MODEL_WATCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <mujoco/mujoco.h>

namespace simloom {

class ModelWatch {
 public:
  // the model must outlive the watch and keep its buffer (an mjModel never
  // reallocates it)
  explicit ModelWatch(mjModel* m);
  ModelWatch(const ModelWatch&) = delete;
  ModelWatch& operator=(const ModelWatch&) = delete;

  // whether a watched byte differs from the shadow; `assets` adds the asset
  // data that compiled structure depends on (meshes, bounding volumes, octrees)
  bool changed(bool assets) const;
  // the watched fields that differ, in the model's order
  std::vector<std::string> changed_fields(bool assets) const;
  // the shadow's bytes of one field, as the model held them when last accepted
  std::string previous(const std::string& name) const;
  // the model's bytes of one field now
  std::string current(const std::string& name) const;
  // the model's current values of the named fields become the shadow's
  void accept(const std::vector<std::string>& names);
  // the shadow's values of the named fields are written back into the model
  void restore(const std::vector<std::string>& names);
  // every watched field's name, with whether only `changed(true)` looks at it
  std::vector<std::pair<std::string, bool>> fields() const;

 private:
  struct Part {
    std::string name;
    uint8_t* at;     // in the model
    uint64_t bytes;
    uint8_t* saved;  // in the shadow
    bool asset;
  };
  // consecutive parts of one kind, compared with one memcmp (the gaps between
  // them are the buffer's alignment padding, which nothing writes)
  struct Range {
    uint8_t* at;
    uint64_t bytes;
    uint8_t* saved;
    bool asset;
  };

  const Part& part(const std::string& name) const;

  std::vector<Part> parts_;
  std::vector<Range> ranges_;
  std::unique_ptr<uint8_t[]> shadow_;
};

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_MODEL_WATCH_H_
