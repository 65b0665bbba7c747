#include "batch/snapshot.h"

#include <climits>
#include <cstring>
#include <set>
#include <stdexcept>
#include <type_traits>

#include <mujoco/mjxmacro.h>

#include "trap/trap.h"
#include "batch/call_lock.h"
#include "fields/fields.h"
#include "fields/validate.h"

namespace simloom {

static_assert(std::is_trivially_copyable_v<ModelScalars>, "scalar rows are copied as bytes");

namespace {

constexpr char kMagic[8] = {'s', 'i', 'm', 'l', 'o', 'o', 'm', 'B'};
// the layout's number: it changes with every change of the layout, never with a
// release that keeps it, so a later release reads what an earlier one wrote as
// long as both say the same number here (docs/usage/processes.md keeps the list)
constexpr uint32_t kFormat = 2;
constexpr const char* kVersion = SIMLOOM_VERSION;
constexpr const char* kCorrupt = "not an intact simloom Batch pickle: ";

[[noreturn]] void corrupt(const std::string& what) {
  throw std::invalid_argument(kCorrupt + what);
}

uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

// four independent lanes of 64-bit words, so that the multiplications overlap
// and a pickle of a gigabyte is hashed at memory speed; the rotation carries
// every bit into the low half, so no two bit flips cancel out
uint64_t snapshot_checksum(const uint8_t* p, uint64_t n) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t lane[4] = {n, n ^ 0x243F6A8885A308D3ull, n ^ 0x13198A2E03707344ull,
                      n ^ 0xA4093822299F31D0ull};
  auto mix = [&](const uint8_t* block) {
    for (int k = 0; k < 4; ++k) lane[k] = rotl(lane[k] ^ load_word(block + 8 * k), 29) * kMul;
  };
  uint64_t at = 0;
  for (; n - at >= 32; at += 32) mix(p + at);
  uint8_t tail[32] = {};
  std::memcpy(tail, p + at, n - at);
  mix(tail);
  uint64_t h = n;
  for (uint64_t l : lane) h = rotl(h ^ (l * kMul), 31) * kMul;
  return h ^ (h >> 32);
}

namespace {

uint64_t rows_bytes(const Batch& b) { return sizeof(mjtNum) * uint64_t(b.num_sims()) * b.nstate(); }
uint64_t warning_bytes(const Batch& b) {
  return sizeof(mjWarningStat) * mjNWARNING * uint64_t(b.num_sims());
}
uint64_t scalar_bytes(const Batch& b) { return sizeof(ModelScalars) * uint64_t(b.num_sims()); }
uint64_t record_bytes(const Batch& b, const FieldRows& r) { return r.row_bytes * b.num_sims(); }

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
  const mjtSize n = mj_sizeModel(b.template_model());
  if (n > INT_MAX) throw std::invalid_argument("the model is too large for MuJoCo's binary form");
  w.value<uint64_t>(uint64_t(n));
  if (w.measuring()) {
    w.bytes(nullptr, uint64_t(n));
    return;
  }
  std::vector<uint8_t> model(static_cast<size_t>(n));
  auto save = [&] { mj_saveModel(b.template_model(), nullptr, model.data(), int(n)); };
  guarded(save);
  w.bytes(model.data(), model.size());
}

void write_all(const Batch& b, Writer& w) {
  w.bytes(kMagic, sizeof kMagic);
  w.value<uint32_t>(kFormat);
  w.text(kVersion);
  w.value<int32_t>(mj_version());
  w.value<int32_t>(b.num_sims());
  w.value<int32_t>(b.requested_threads());
  w.value<uint8_t>(b.forward());
  w.value<uint8_t>(b.rne_post_constraint());
  w.value<int32_t>(b.nstate());
  write_model(b, w);
  w.section(b.state_rows(), rows_bytes(b));
  w.section(b.shadow_row(0), rows_bytes(b));
  w.section(b.warning_row(0), warning_bytes(b));
  w.section(&b.model_scalars(0), scalar_bytes(b));
  w.value<uint32_t>(static_cast<uint32_t>(b.fields().expansions().size()));
  for (const auto& e : b.fields().expansions()) {
    w.text(e->field->name);
    w.value<uint8_t>(e->float32);
    w.section(e->values.get(), record_bytes(b, *e));
  }
  w.value<uint32_t>(static_cast<uint32_t>(b.fields().bindings().size()));
  for (const auto& r : b.fields().bindings()) {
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

// the format first: a later layout may differ from here on, but every layout
// from the second on names its release next
void check_header(Reader& r) {
  if (std::memcmp(r.bytes(sizeof kMagic, "header"), kMagic, sizeof kMagic) != 0) {
    corrupt("unknown header");
  }
  const uint32_t format = r.value<uint32_t>("header");
  if (format != kFormat) {
    std::string writer = format > 1 ? " (written by simloom " + r.text("header") + ")" : "";
    throw std::invalid_argument("a simloom Batch pickle of format " + std::to_string(format) +
                                writer + ": simloom " + kVersion + " reads format " +
                                std::to_string(kFormat) + " only");
  }
  (void)r.text("header");  // the writing release: any that wrote this format will do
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
  uint64_t sum = snapshot_checksum(out, w.at());
  std::memcpy(out + w.at(), &sum, sizeof sum);
}

Snapshot parse_snapshot(const uint8_t* data, uint64_t size) {
  if (size < sizeof kMagic + sizeof(uint64_t)) corrupt("too short");
  uint64_t sum;
  std::memcpy(&sum, data + size - sizeof sum, sizeof sum);
  Reader r(data, size - sizeof sum);
  check_header(r);
  if (snapshot_checksum(data, size - sizeof sum) != sum) corrupt("checksum mismatch");
  Snapshot s;
  s.num_sims = r.value<int32_t>("header");
  s.num_threads = r.value<int32_t>("header");
  s.forward = r.value<uint8_t>("header") != 0;
  s.rne_post_constraint = r.value<uint8_t>("header") != 0;
  s.nstate = r.value<int32_t>("header");
  // rows that cannot fit in the pickle are refused before their size is computed
  if (s.num_sims < 1 || s.nstate < 0 ||
      uint64_t(s.nstate) > size / sizeof(mjtNum) / uint64_t(s.num_sims)) {
    corrupt("sizes");
  }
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
  if (!r.done()) corrupt("trailing bytes");
  return s;
}

namespace {

const FieldInfo& saved_field(const FieldTable& data, const FieldTable& model, TableKind which,
                             const Snapshot::Record& saved) {
  try {
    return lookup_field(data, model, which, saved.name);
  } catch (const std::invalid_argument&) {
    corrupt("its model has no field " + saved.name);
  }
}

// the Python path's rules: float32 only for mjtNum fields, no asset expansion
// but hfield_data's, one record per field, and exactly the rows the Batch will hold
void check_saved_record(const Snapshot& s, const FieldInfo& f, const Snapshot::Record& saved,
                        bool view, std::set<const FieldInfo*>& seen) {
  if (!seen.insert(&f).second) corrupt(saved.name + " is listed twice");
  try {
    check_dtype(f, saved.float32);
  } catch (const std::invalid_argument& e) {
    corrupt(e.what());
  }
  const uint64_t row = f.count() * (saved.float32 ? sizeof(float) : f.elem_size);
  if (saved.bytes != (view ? 0 : row * uint64_t(s.num_sims))) corrupt(wrong_size(f));
}

// what mj_setConst left per simulation: a count of bodies and three flags
void check_model_scalars(const Snapshot& s, const mjModel* m) {
  for (int32_t sim = 0; sim < s.num_sims; ++sim) {
    ModelScalars row;
    std::memcpy(&row, s.model_scalar_rows + sizeof row * uint64_t(sim), sizeof row);
    if (row.ngravcomp < 0 || row.ngravcomp > m->nbody || row.flg_gravcomp > 1 ||
        row.flg_surfacevel > 1 || row.flg_adhesion > 1) {
      corrupt("model scalars of sim " + std::to_string(sim));
    }
  }
}

// every size and flag of the snapshot against its model, before anything is
// allocated for either
void check_against_model(const Snapshot& s, const mjModel* m) {
  int32_t nstate = 0;
  auto size = [&] { nstate = static_cast<int32_t>(mj_stateSize(m, mjSTATE_INTEGRATION)); };
  guarded(size);
  if (s.nstate != nstate) corrupt("state size");
  check_model_scalars(s, m);
  const FieldTable data = build_data_field_table(m), model = build_model_field_table(m);
  std::set<const FieldInfo*> seen;
  for (const Snapshot::Record& saved : s.expansions) {
    const FieldInfo& f = saved_field(data, model, TableKind::Model, saved);
    if (f.is_asset && !is_per_sim_asset(f.name)) corrupt(saved.name + " is asset data");
    check_saved_record(s, f, saved, false, seen);
  }
  for (const Snapshot::Record& saved : s.bindings) {
    const FieldInfo& f = saved_field(data, model, TableKind::Data, saved);
    const bool view = !saved.float32 && binds_as_view(f);
    check_saved_record(s, f, saved, view, seen);
    const bool with_last = saved.last_written != nullptr;
    if (!view && with_last != f.is_input) corrupt(wrong_kind(f, with_last));
  }
}

// MuJoCo's binary form opens with five ints (an id, sizeof(mjtNum), the number
// of sizes, the version, the number of arrays) and then every size, as mjtSize
// in MJMODEL_SIZES order. Its reader allocates and clears a model of those
// sizes before it reads the arrays, so one inflated count in a pickle of
// kilobytes has it touch gigabytes: the sizes must first account for exactly
// the bytes there are
void check_model_sizes(const Snapshot& s) {
  constexpr uint64_t kHeaderInts = 5;
#define X(n) +1
  constexpr uint64_t kSizes = 0 MJMODEL_SIZES;
#undef X
  const uint64_t header = kHeaderInts * sizeof(int32_t) + kSizes * sizeof(mjtSize);
  if (s.model_bytes < header) corrupt("model size");
  int32_t nsizes;
  std::memcpy(&nsizes, s.model + 2 * sizeof(int32_t), sizeof nsizes);
  if (uint64_t(nsizes) != kSizes) corrupt("MuJoCo cannot load its model");
  mjModel sizes{};  // only the sizes are set: mj_sizeModel reads nothing else
  // njmax and nconmax hold -1 for "as needed": MuJoCo's reader judges signs
  const uint8_t* at = s.model + kHeaderInts * sizeof(int32_t);
#define X(n)                                 \
  std::memcpy(&sizes.n, at, sizeof(mjtSize)); \
  at += sizeof(mjtSize);
  MJMODEL_SIZES
#undef X
  mjtSize expected = 0;
  auto measure = [&] { expected = mj_sizeModel(&sizes); };
  guarded(measure);
  if (expected < 0 || uint64_t(expected) != s.model_bytes) corrupt("model size");
}

}  // namespace

mjModel* load_snapshot_model(const Snapshot& s) {
  if (s.model_bytes > INT_MAX) corrupt("model size");
  check_model_sizes(s);
  mjModel* m = nullptr;
  auto load = [&] { m = mj_loadModelBuffer(s.model, int(s.model_bytes)); };
  // MuJoCo's reader checks the references as it loads: an error there is a refusal
  try {
    guarded(load);
  } catch (const std::runtime_error& e) {
    corrupt(std::string("MuJoCo cannot load its model: ") + e.what());
  }
  if (!m) corrupt("MuJoCo cannot load its model");
  try {
    try {
      check_model_integers(m);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("a simloom Batch pickle whose model MuJoCo cannot "
                                              "run: ") + e.what());
    }
    check_against_model(s, m);
  } catch (...) {
    mj_deleteModel(m);
    throw;
  }
  return m;
}

void restore_snapshot(Batch& b, const Snapshot& s) {
  if (s.nstate != b.nstate()) throw std::logic_error("the restored Batch has another state size");
  std::memcpy(b.state_rows(), s.state_rows, rows_bytes(b));
  std::memcpy(b.shadow_row(0), s.state_shadow, rows_bytes(b));
  std::memcpy(b.warning_row(0), s.warning_rows, warning_bytes(b));
  std::memcpy(&b.model_scalars(0), s.model_scalar_rows, scalar_bytes(b));
  // nobody else can see the Batch yet; the lock is what the records ask for
  std::unique_lock held(b.call_mutex());
  const CallLock lock(b, held);
  try {
    for (const Snapshot::Record& saved : s.expansions) {
      const FieldInfo& f = b.lookup(TableKind::Model, saved.name);
      b.restore_expansion(f, saved.float32, saved.values, saved.bytes, lock);
    }
    for (const Snapshot::Record& saved : s.bindings) {
      const FieldInfo& f = b.lookup(TableKind::Data, saved.name);
      b.restore_binding(f, saved.float32, saved.values, saved.bytes, saved.last_written,
                               lock);
    }
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(kCorrupt) + e.what());
  }
}

}  // namespace simloom
