#include "calls/overlap.h"

#include <stdexcept>
#include <string>

#include "calls/dispatch.h"

namespace simloom {

namespace {

bool overlap(const Span& a, const Span& b) {
  return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
}

Span span_bytes(const char* name, const void* data, uint64_t bytes) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  return {name, begin, begin + bytes};
}

[[noreturn]] void refuse(const Span& output, const char* other) {
  throw std::invalid_argument(std::string(output.name) + " shares memory with " + other);
}

// the state rows and every bound and expanded field's rows
void check_batch_memory(const Batch& b, const Span& out) {
  const char* kBatch = "the batch's own arrays";
  const uint64_t states = sizeof(mjtNum) * uint64_t(b.num_sims()) * uint64_t(b.nstate());
  if (overlap(out, span_bytes(kBatch, b.state_rows(), states))) refuse(out, kBatch);
  const uint64_t n = uint64_t(b.num_sims());
  for (const auto& rec : b.fields().bindings()) {
    if (!rec->is_view() && overlap(out, span_bytes(kBatch, rec->values.get(), n * rec->row_bytes))) {
      refuse(out, kBatch);
    }
  }
  for (const auto& rec : b.fields().expansions()) {
    if (overlap(out, span_bytes(kBatch, rec->values.get(), n * rec->row_bytes))) refuse(out, kBatch);
  }
}

}  // namespace

Span span_of(const ArrayView* a, const char* name) {
  if (!a || a->size() <= 0) return {name};
  const uint64_t bytes = uint64_t(a->size()) * uint64_t(a->bits / 8) * uint64_t(a->lanes);
  return span_bytes(name, a->data, bytes);
}

void check_apart(Batch& b, const std::vector<Span>& outputs, const std::vector<Span>& inputs) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Span* out = &outputs[i];
    for (size_t j = 0; j < i; ++j) {
      if (overlap(*out, outputs[j])) refuse(*out, outputs[j].name);
    }
    for (const Span& in : inputs) {
      if (overlap(*out, in)) refuse(*out, in.name);
    }
  }
  // bind and expand add records under CallMutex. Records are never removed
  // (Records has no way to) and new ones get fresh memory, which cannot overlap
  // an array that exists already, so the lock may be let go before the call
  // takes it again
  auto lock = lock_attached(b);
  for (const Span& out : outputs) check_batch_memory(b, out);
}

}  // namespace simloom
