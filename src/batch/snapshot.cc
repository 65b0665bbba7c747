#include "batch/snapshot.h"

#include <climits>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "batch/trap.h"
#include "batch/call_lock.h"

namespace simloom {

static_assert(std::is_trivially_copyable_v<ModelScalars>, "scalar rows are copied as bytes");

namespace {

constexpr char kMagic[8] = {'s', 'i', 'm', 'l', 'o', 'o', 'm', 'B'};
constexpr uint32_t kFormat = 1;
constexpr const char* kCorrupt = "not an intact simloom Batch pickle: ";

// 64-bit FNV-1a: the pickle's own check that no byte changed on the way
uint64_t checksum(const uint8_t* p, uint64_t n) {
  uint64_t h = 1469598103934665603ull;
  for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

uint64_t rows_bytes(const Batch& b) { return sizeof(mjtNum) * uint64_t(b.num_sims) * b.nstate; }
uint64_t warning_bytes(const Batch& b) {
  return sizeof(mjWarningStat) * mjNWARNING * uint64_t(b.num_sims);
}
uint64_t scalar_bytes(const Batch& b) { return sizeof(ModelScalars) * uint64_t(b.num_sims); }
uint64_t record_bytes(const Batch& b, const FieldRows& r) { return r.row_bytes * b.num_sims; }

// one walk over the layout serves both measuring (out null) and writing
class Writer {
 public:
  explicit Writer(uint8_t* out) : out_(out) {}
  void bytes(const void* p, uint64_t n) {
    if (out_ && n) std::memcpy(out_ + at_, p, n);
    at_ += n;
  }
  template <typename T>
  void value(T v) { bytes(&v, sizeof v); }
  void text(const char* s) {
    value<uint32_t>(static_cast<uint32_t>(std::strlen(s)));
    bytes(s, std::strlen(s));
  }
  void section(const void* p, uint64_t n) {
    value<uint64_t>(n);
    bytes(p, n);
  }
  uint64_t at() const { return at_; }
  bool measuring() const { return !out_; }

 private:
  uint8_t* out_;
  uint64_t at_ = 0;
};

void write_model(const Batch& b, Writer& w) {
  const mjtSize n = mj_sizeModel(b.template_model);
  if (n > INT_MAX) throw std::invalid_argument("the model is too large for MuJoCo's binary form");
  w.value<uint64_t>(uint64_t(n));
  if (w.measuring()) {
    w.bytes(nullptr, uint64_t(n));
    return;
  }
  std::vector<uint8_t> model(static_cast<size_t>(n));
  auto save = [&] { mj_saveModel(b.template_model, nullptr, model.data(), int(n)); };
  guarded(save);
  w.bytes(model.data(), model.size());
}

void write_all(const Batch& b, Writer& w) {
  w.bytes(kMagic, sizeof kMagic);
  w.value<uint32_t>(kFormat);
  w.value<int32_t>(mj_version());
  w.value<int32_t>(b.num_sims);
  w.value<int32_t>(b.requested_threads);
  w.value<uint8_t>(b.forward);
  w.value<uint8_t>(b.rne_post_constraint);
  w.value<int32_t>(b.nstate);
  write_model(b, w);
  w.section(b.state_rows.get(), rows_bytes(b));
  w.section(b.state_shadow.get(), rows_bytes(b));
  w.section(b.warning_rows.get(), warning_bytes(b));
  w.section(b.model_scalar_rows.get(), scalar_bytes(b));
  w.value<uint32_t>(static_cast<uint32_t>(b.fields.expansions().size()));
  for (const auto& e : b.fields.expansions()) {
    w.text(e->field->name);
    w.value<uint8_t>(e->float32);
    w.section(e->values.get(), record_bytes(b, *e));
  }
  w.value<uint32_t>(static_cast<uint32_t>(b.fields.bindings().size()));
  for (const auto& r : b.fields.bindings()) {
    w.text(r->field->name);
    w.value<uint8_t>(r->float32);
    w.section(r->values.get(), r->is_view() ? 0 : record_bytes(b, *r));
    w.value<uint8_t>(r->last_written != nullptr);
    if (r->last_written) w.bytes(r->last_written.get(), record_bytes(b, *r));
  }
}

// bounds-checked reads of a snapshot
class Reader {
 public:
  Reader(const uint8_t* p, uint64_t n) : p_(p), n_(n) {}
  const uint8_t* bytes(uint64_t n, const char* what) {
    if (n > n_ - at_) throw std::invalid_argument(std::string(kCorrupt) + what + " cut short");
    const uint8_t* p = p_ + at_;
    at_ += n;
    return p;
  }
  template <typename T>
  T value(const char* what) {
    T v;
    std::memcpy(&v, bytes(sizeof v, what), sizeof v);
    return v;
  }
  const uint8_t* section(uint64_t expected, const char* what) {
    if (value<uint64_t>(what) != expected) {
      throw std::invalid_argument(std::string(kCorrupt) + what + " has the wrong size");
    }
    return bytes(expected, what);
  }
  std::string text(const char* what) {
    uint32_t n = value<uint32_t>(what);
    const uint8_t* p = bytes(n, what);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  bool done() const { return at_ == n_; }

 private:
  const uint8_t* p_;
  uint64_t n_;
  uint64_t at_ = 0;
};

void check_header(Reader& r) {
  if (std::memcmp(r.bytes(sizeof kMagic, "header"), kMagic, sizeof kMagic) != 0) {
    throw std::invalid_argument(std::string(kCorrupt) + "unknown header");
  }
  if (r.value<uint32_t>("header") != kFormat) {
    throw std::invalid_argument("a simloom Batch pickle of another format version");
  }
  if (r.value<int32_t>("header") != mj_version()) {
    throw std::invalid_argument("a simloom Batch pickle made with another MuJoCo version");
  }
}

// the sizes that depend on the model are checked once the Batch exists
Snapshot::Record read_record(Reader& r, bool with_last) {
  Snapshot::Record rec;
  rec.name = r.text("field name");
  rec.float32 = r.value<uint8_t>("field") != 0;
  rec.bytes = r.value<uint64_t>("field");
  rec.values = r.bytes(rec.bytes, "field values");
  rec.last_written = nullptr;
  if (with_last && r.value<uint8_t>("field")) rec.last_written = r.bytes(rec.bytes, "field");
  return rec;
}

}  // namespace

uint64_t snapshot_size(const Batch& b) {
  Writer w(nullptr);
  write_all(b, w);
  return w.at() + sizeof(uint64_t);
}

void write_snapshot(const Batch& b, uint8_t* out, uint64_t size) {
  Writer w(out);
  write_all(b, w);
  if (w.at() + sizeof(uint64_t) != size) throw std::logic_error("snapshot size changed");
  uint64_t sum = checksum(out, w.at());
  std::memcpy(out + w.at(), &sum, sizeof sum);
}

Snapshot parse_snapshot(const uint8_t* data, uint64_t size) {
  if (size < sizeof kMagic + sizeof(uint64_t)) {
    throw std::invalid_argument(std::string(kCorrupt) + "too short");
  }
  uint64_t sum;
  std::memcpy(&sum, data + size - sizeof sum, sizeof sum);
  Reader r(data, size - sizeof sum);
  check_header(r);
  if (checksum(data, size - sizeof sum) != sum) {
    throw std::invalid_argument(std::string(kCorrupt) + "checksum mismatch");
  }
  Snapshot s;
  s.num_sims = r.value<int32_t>("header");
  s.num_threads = r.value<int32_t>("header");
  s.forward = r.value<uint8_t>("header") != 0;
  s.rne_post_constraint = r.value<uint8_t>("header") != 0;
  s.nstate = r.value<int32_t>("header");
  if (s.num_sims < 1 || s.nstate < 0) throw std::invalid_argument(std::string(kCorrupt) + "sizes");
  s.model_bytes = r.value<uint64_t>("model");
  s.model = r.bytes(s.model_bytes, "model");
  const uint64_t rows = sizeof(mjtNum) * uint64_t(s.num_sims) * uint64_t(s.nstate);
  s.state_rows = r.section(rows, "state rows");
  s.state_shadow = r.section(rows, "state rows");
  s.warning_rows = r.section(sizeof(mjWarningStat) * mjNWARNING * uint64_t(s.num_sims), "warnings");
  s.model_scalar_rows = r.section(sizeof(ModelScalars) * uint64_t(s.num_sims), "model scalars");
  for (uint32_t i = 0, n = r.value<uint32_t>("expansions"); i < n; ++i) {
    s.expansions.push_back(read_record(r, false));
  }
  for (uint32_t i = 0, n = r.value<uint32_t>("bindings"); i < n; ++i) {
    s.bindings.push_back(read_record(r, true));
  }
  if (!r.done()) throw std::invalid_argument(std::string(kCorrupt) + "trailing bytes");
  return s;
}

mjModel* load_snapshot_model(const Snapshot& s) {
  if (s.model_bytes > INT_MAX) throw std::invalid_argument(std::string(kCorrupt) + "model size");
  mjModel* m = nullptr;
  auto load = [&] { m = mj_loadModelBuffer(s.model, int(s.model_bytes)); };
  guarded(load);
  if (!m) throw std::invalid_argument(std::string(kCorrupt) + "MuJoCo cannot load its model");
  return m;
}

void restore_snapshot(Batch& b, const Snapshot& s) {
  if (s.nstate != b.nstate) throw std::invalid_argument(std::string(kCorrupt) + "state size");
  std::memcpy(b.state_rows.get(), s.state_rows, rows_bytes(b));
  std::memcpy(b.state_shadow.get(), s.state_shadow, rows_bytes(b));
  std::memcpy(b.warning_rows.get(), s.warning_rows, warning_bytes(b));
  std::memcpy(b.model_scalar_rows.get(), s.model_scalar_rows, scalar_bytes(b));
  // nobody else can see the Batch yet; the lock is what the records ask for
  std::unique_lock<std::mutex> held(b.call_mutex);
  const CallLock lock(b, held);
  try {
    for (const Snapshot::Record& saved : s.expansions) {
      const FieldInfo& f = b.lookup(TableKind::Model, saved.name);
      b.fields.restore_expansion(b, f, saved.float32, saved.values, saved.bytes, lock);
    }
    for (const Snapshot::Record& saved : s.bindings) {
      const FieldInfo& f = b.lookup(TableKind::Data, saved.name);
      b.fields.restore_binding(b, f, saved.float32, saved.values, saved.bytes, saved.last_written,
                               lock);
    }
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(kCorrupt) + e.what());
  }
}

}  // namespace simloom
