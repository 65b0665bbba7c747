// FieldStore: the one owner of a Batch's bound and expanded fields. It makes
// their records (bind, expand, restore from a snapshot) and keeps the checked
// copy of the integer expansions that the workers read. Its owner reaches it
// only with CallMutex held, and lends it itself as the FieldHost.
#ifndef SIMLOOM_FIELDS_FIELD_STORE_H_
#define SIMLOOM_FIELDS_FIELD_STORE_H_

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "fields/field_host.h"
#include "fields/field_record.h"
#include "registry/field_info.h"

namespace simloom {

struct ExpansionCheck;  // fields/validate.h

// records only ever grow: arrays handed out point into a record's rows and
// the workers walk the list during a call, so none is removed or moved
template <typename T>
class Records {
 public:
  using List = std::vector<std::unique_ptr<T>>;
  typename List::const_iterator begin() const { return items_.begin(); }
  typename List::const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }

  const T* find(const FieldInfo& f) const {
    for (const auto& rec : items_) {
      if (rec->field == &f) return rec.get();
    }
    return nullptr;
  }
  // room for one more, so that add cannot fail
  void reserve_one() { items_.reserve(items_.size() + 1); }
  T& add(std::unique_ptr<T> rec) noexcept {
    items_.push_back(std::move(rec));  // reserved: no reallocation, no throw
    return *items_.back();
  }

 private:
  List items_;
};

class FieldStore {
 public:
  FieldStore();
  ~FieldStore();
  FieldStore(const FieldStore&) = delete;
  FieldStore& operator=(const FieldStore&) = delete;

  // the record of a field, made on first use; ValueError if it exists with the
  // other dtype
  const Binding& bind(FieldHost& b, const FieldInfo& f, bool float32);
  // asset: the caller asked for asset data, which only is_per_sim_asset fields
  // take; ValueError for asset data without it and for any other field with it
  const Expansion& expand(FieldHost& b, const FieldInfo& f, bool float32, bool asset);

  // a snapshot's rows, taken with the dtype rules of bind and expand (an
  // expansion of asset data as asked for with asset=True); saved
  // holds the rows (bytes must match the record), last the input copy's
  // last written rows or null
  void restore_binding(FieldHost& b, const FieldInfo& f, bool float32, const uint8_t* saved,
                       uint64_t bytes, const uint8_t* last);
  void restore_expansion(FieldHost& b, const FieldInfo& f, bool float32, const uint8_t* saved,
                         uint64_t bytes);

  // takes a copy of every listed simulation's integer rows written since its
  // last check (list null: the first count simulations), checks the copy and
  // keeps it as the rows the workers read; ValueError for the first one MuJoCo
  // cannot run with, which keeps its rows as they were
  void check(const FieldHost& b, const int32_t* list, int32_t count);

  const Records<Binding>& bindings() const { return bindings_; }
  const Records<Expansion>& expansions() const { return expansions_; }
  bool is_expanded(const FieldInfo* f) const { return f && expanded_.count(f) != 0; }
  const Expansion* enableflags() const { return enableflags_; }

 private:
  Expansion& add_expansion(FieldHost& b, const FieldInfo& f, bool float32);

  Records<Binding> bindings_;
  Records<Expansion> expansions_;
  std::set<const FieldInfo*> expanded_;
  const Expansion* enableflags_ = nullptr;
  std::unique_ptr<ExpansionCheck> check_;  // made on the first integer expansion
};

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_FIELD_STORE_H_
