// bind and expand: the rules behind the records of FieldStore.
#ifndef SIMLOOM_FIELDS_FIELDS_H_
#define SIMLOOM_FIELDS_FIELDS_H_

#include <string>
#include <vector>

#include "fields/field_store.h"
#include "registry/field_info.h"

namespace simloom {

// dtype choice for a field: false native, true float32 conversions of mjtNum;
// name is NumPy's name of the requested dtype, or null for none
bool resolve_dtype(const FieldInfo& f, const char* name);

// the same rule for a flag read back from a snapshot
void check_dtype(const FieldInfo& f, bool float32);

// a native-dtype binding of f is a view into the state rows (an mjtNum state component)
bool binds_as_view(const FieldInfo& f);

// the texts of a refused record
std::string already_bound(const FieldInfo& f);
std::string wrong_size(const FieldInfo& f);
// a saved binding whose kind (input copy with its last written rows, or not)
// is not the field's
std::string wrong_kind(const FieldInfo& f, bool saved_with_last);

// of the candidates (the model fields mj_setConst may write), those that it
// writes for this model, found by running it once on a copy of the model
std::vector<const FieldInfo*> set_const_outputs(const mjModel* model,
                                                const std::vector<const FieldInfo*>& candidates);

}  // namespace simloom

#endif  // SIMLOOM_FIELDS_FIELDS_H_
