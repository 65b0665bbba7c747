/*
 * Copies the watched bytes of a model into one packed buffer, then compares the two or copies
 * between them. The constructor lists the fields, sorts them by address and merges neighbours into
 * ranges; a field and its range point into the same shadow bytes. A quick yes or no scans the
 * ranges, while work by name goes through single fields. Accepting or restoring a field makes both
 * sides equal, so it no longer counts as changed.
 */
#include "fields/model_watch.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "registry/field_info.h"

namespace simloom {

namespace {

// asset data read only where it is drawn: the renderer draws from the caller's
// model itself, so a write there acts as it does on that model
const char* const kDrawnPrefixes[] = {"tex_", "skin_"};

bool is_drawn_only(const char* name) {
  for (const char* p : kDrawnPrefixes) {
    if (std::strncmp(name, p, std::strlen(p)) == 0) return true;
  }
  return false;
}

// padding between two parts up to which they share one memcmp
constexpr uint64_t kMaxGap = 256;

}  // namespace

ModelWatch::ModelWatch(mjModel* m) {
  FieldTable table = build_model_field_table(m);
  for (auto& [name, f] : table) {
    if (f.bytes() == 0 || (f.is_asset && is_drawn_only(f.name))) continue;
    // An asset for which is_per_sim_asset holds is marked as a plain field, so changed(false)
    // compares it too.
    bool asset = f.is_asset && !is_per_sim_asset(f.name);
    parts_.push_back({name, static_cast<uint8_t*>(f.in(m)), f.bytes(), nullptr, asset});
  }
  // the scalars mj_setConst writes outside the field tables
  auto scalar = [&](const char* name, void* at, uint64_t bytes) {
    parts_.push_back({name, static_cast<uint8_t*>(at), bytes, nullptr, false});
  };
  scalar("stat", &m->stat, sizeof(m->stat));
  scalar("flg_gravcomp", &m->flg_gravcomp, sizeof(m->flg_gravcomp));
  scalar("flg_surfacevel", &m->flg_surfacevel, sizeof(m->flg_surfacevel));
  scalar("flg_adhesion", &m->flg_adhesion, sizeof(m->flg_adhesion));
  // The merge below looks only at the last range, so parts must come in ascending address order.
  std::sort(parts_.begin(), parts_.end(), [](const Part& a, const Part& b) { return a.at < b.at; });

  for (const Part& p : parts_) {
    Range* last = ranges_.empty() ? nullptr : &ranges_.back();
    // Kinds never mix in a range, since changed(false) skips asset ranges whole. With 100 bytes at
    // offset 0 and 40 at offset 128, the gap is 28 and one range of 168 bytes results.
    if (last && last->asset == p.asset && p.at >= last->at + last->bytes &&
        p.at - (last->at + last->bytes) <= kMaxGap) {
      last->bytes = uint64_t(p.at + p.bytes - last->at);
    } else if (last && p.at < last->at + last->bytes) {
      throw std::logic_error(p.name + " overlaps another watched model field");
    } else {
      ranges_.push_back({p.at, p.bytes, nullptr, p.asset});
    }
  }
  uint64_t total = 0;
  for (const Range& r : ranges_) total += r.bytes;
  shadow_ = std::make_unique<uint8_t[]>(total);
  uint8_t* next = shadow_.get();
  size_t k = 0;
  for (Range& r : ranges_) {
    r.saved = next;
    std::memcpy(r.saved, r.at, r.bytes);
    // Both lists are in address order, so k carries on from range to range and visits each part
    // once.
    for (; k < parts_.size() && parts_[k].at < r.at + r.bytes; ++k) {
      // The offset within the range is kept, so accepting a part also updates what changed()
      // compares.
      parts_[k].saved = r.saved + (parts_[k].at - r.at);
    }
    next += r.bytes;
  }
}

bool ModelWatch::changed(bool assets) const {
  for (const Range& r : ranges_) {
    if ((assets || !r.asset) && std::memcmp(r.at, r.saved, r.bytes) != 0) return true;
  }
  return false;
}

std::vector<std::string> ModelWatch::changed_fields(bool assets) const {
  std::vector<std::string> out;
  for (const Part& p : parts_) {
    if ((assets || !p.asset) && std::memcmp(p.at, p.saved, p.bytes) != 0) out.push_back(p.name);
  }
  return out;
}

const ModelWatch::Part& ModelWatch::part(const std::string& name) const {
  for (const Part& p : parts_) {
    if (p.name == name) return p;
  }
  throw std::invalid_argument(name + " is not a watched model field");
}

std::string ModelWatch::previous(const std::string& name) const {
  const Part& p = part(name);
  // The explicit length keeps zero bytes inside the value.
  return std::string(reinterpret_cast<const char*>(p.saved), p.bytes);
}

std::string ModelWatch::current(const std::string& name) const {
  const Part& p = part(name);
  return std::string(reinterpret_cast<const char*>(p.at), p.bytes);
}

void ModelWatch::accept(const std::vector<std::string>& names) {
  // An unknown name throws after the names before it were already copied.
  for (const std::string& name : names) {
    const Part& p = part(name);
    std::memcpy(p.saved, p.at, p.bytes);
  }
}

void ModelWatch::restore(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const Part& p = part(name);
    std::memcpy(p.at, p.saved, p.bytes);
  }
}

std::vector<std::pair<std::string, bool>> ModelWatch::fields() const {
  std::vector<std::pair<std::string, bool>> out;
  for (const Part& p : parts_) out.emplace_back(p.name, p.asset);
  return out;
}

}  // namespace simloom
