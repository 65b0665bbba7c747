/*
 * Supplies FieldStore's out-of-line members, the texts for refused records and the dtype test for
 * restored flags, and hands integer rows to check_expansions together with the store itself.
 */
#include "fields/field_store.h"

#include <stdexcept>

#include "fields/fields.h"
#include "fields/validate.h"

namespace simloom {

// Constructor and destructor are defined here because unique_ptr needs the complete ExpansionCheck
// to delete it, and the header only declares that type.
FieldStore::FieldStore() = default;
FieldStore::~FieldStore() = default;

std::string already_bound(const FieldInfo& f) {
  return std::string(f.name) + " is already bound with another dtype";
}
std::string wrong_size(const FieldInfo& f) { return std::string(f.name) + " has the wrong size"; }
std::string wrong_kind(const FieldInfo& f, bool saved_with_last) {
  const char* input = "an input copy (its rows and their last written values)";
  const char* output = "an output copy (its rows only)";
  return std::string(f.name) + " binds as " + (saved_with_last ? output : input) +
         ", but the pickle holds " + (saved_with_last ? input : output);
}

// The returned choice is dropped: the call matters for what it refuses, and a native flag needs no
// test.
void check_dtype(const FieldInfo& f, bool float32) {
  if (float32) resolve_dtype(f, "float32");
}

void FieldStore::check(const FieldHost& b, const int32_t* list, int32_t count) {
  if (!check_) return;  // no integer expansion
  check_expansions(b, *this, *check_, list, count);
}

}  // namespace simloom
