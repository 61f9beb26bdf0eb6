#include "src/kova/metadata.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/container/node_hash_map.h>
#include <absl/strings/string_view.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/float_order.h"
#include "src/kova/errors.h"
#include "src/kova/utf8.h"

namespace kovadb::kova {
namespace {

// Error texts of the byte form (the short-read text is shared, see errors.h).
constexpr char kExceedsU32Format[] = "{} exceeds u32::MAX: {}";
constexpr char kTooLargeFormat[] = "{} too large: {} > {}";
constexpr char kUnknownTagFormat[] = "Unknown field index type: {}";
constexpr char kBadBitmapMessage[] = "invalid Roaring bitmap";

// Limits of the reader on announced counts and lengths.
constexpr uint32_t kMaxFieldCount = 10000;
constexpr uint32_t kMaxNameBytes = 65536;
constexpr uint32_t kMaxTermCount = 100000000;
constexpr uint32_t kMaxTermBytes = 65536;
constexpr uint32_t kMaxBitmapBytes = 16777216;
constexpr uint32_t kMaxEntryCount = 100000000;
constexpr uint32_t kMaxCommonValueCount = 100000000;
// Room reserved up front for terms, entries and common values, whatever the bytes announce.
constexpr size_t kMaxReserve = 1024;
// A stored entry: f64 value, u32 slot.
constexpr size_t kEntryBytes = 12;

// The IEEE 754 total order as an unsigned key: negative values (and negative NaNs) below -0.0,
// then +0.0 and the positive values, then the positive NaNs. The mapping is a bijection.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

uint64_t total_order_key(double v) {
  auto bits = std::bit_cast<uint64_t>(v);
  return (bits & kSignBit) != 0 ? ~bits : (bits | kSignBit);
}

double from_total_order_key(uint64_t key) {
  return std::bit_cast<double>((key & kSignBit) != 0 ? (key & ~kSignBit) : ~key);
}

// One (value, slot) pair, the value held as its order key so that comparisons are integer ones.
struct NumericEntry {
  static NumericEntry of(double value, uint32_t slot) {
    return NumericEntry{total_order_key(value), slot};
  }
  double value() const { return from_total_order_key(key); }

  uint64_t key;
  uint32_t slot;
};

struct NumericEntryLess {
  bool operator()(const NumericEntry& a, const NumericEntry& b) const {
    return a.key != b.key ? a.key < b.key : a.slot < b.slot;
  }
};

std::optional<double> json_number(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    default:
      return std::nullopt;
  }
}

// Abseil's heterogeneous lookup takes its own string_view type.
absl::string_view absl_view(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Appends a count or length as u32, refusing values that do not fit.
Result<void, IoError> put_u32(std::vector<uint8_t>& out, const char* label, size_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    return unexpected(invalid_data(fmt::format(kExceedsU32Format, label, value)));
  }
  append_le<uint32_t>(out, static_cast<uint32_t>(value));
  return {};
}

Result<void, IoError> put_bitmap(std::vector<uint8_t>& out, const char* label, const SlotSet& set) {
  KOVA_TRY(put_u32(out, label, set.portable_size()));
  set.serialize_portable_into(out);
  return {};
}

// Bounds-checked reads of the byte form with its fixed error texts.
class Input {
 public:
  explicit Input(ByteSpan bytes) : r_(bytes) {}

  size_t remaining() const { return r_.remaining(); }

  template <typename T>
  Result<T, IoError> fixed() {
    auto v = r_.read_le<T>();
    if (!v.has_value()) return unexpected(eof());
    return *v;
  }

  // A u32 count or length, refused above `limit`.
  Result<uint32_t, IoError> limited(const char* label, uint32_t limit) {
    KOVA_ASSIGN_OR_RETURN(uint32_t v, fixed<uint32_t>());
    if (v > limit) return unexpected(invalid_data(fmt::format(kTooLargeFormat, label, v, limit)));
    return v;
  }

  Result<std::string, IoError> text(uint32_t length) {
    auto bytes = r_.read_bytes(length);
    if (!bytes.has_value()) return unexpected(eof());
    if (auto err = utf8_error(*bytes)) return unexpected(invalid_data(*err));
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  Result<SlotSet, IoError> bitmap(uint32_t length) {
    auto bytes = r_.read_bytes(length);
    if (!bytes.has_value()) return unexpected(eof());
    auto set = SlotSet::deserialize_portable(*bytes);
    if (!set.has_value()) return unexpected(invalid_data(kBadBitmapMessage));
    return std::move(*set);
  }

 private:
  static IoError eof() { return short_read(); }
  ByteReader r_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// KeywordField

struct KeywordField::Impl {
  using Terms = absl::node_hash_map<std::string, SlotSet>;
  using TermNode = Terms::value_type;

  Impl() = default;
  Impl(const Impl& other) : terms(other.terms) { rebuild_slot_terms(); }
  Impl& operator=(const Impl&) = delete;

  // Derives slot_terms from terms.
  void rebuild_slot_terms() {
    slot_terms.clear();
    for (TermNode& node : terms) {
      node.second.for_each([&](uint32_t slot) {
        slot_terms[slot].push_back(&node);
        return true;
      });
    }
  }

  Terms terms;
  // The terms whose set holds each slot (node addresses are stable), so that removing a slot
  // touches only its own terms. A slot is in a term's set exactly when the term is listed here.
  absl::flat_hash_map<uint32_t, absl::InlinedVector<TermNode*, 1>> slot_terms;
};

KeywordField::KeywordField() : impl_(std::make_unique<Impl>()) {}
KeywordField::~KeywordField() = default;
KeywordField::KeywordField(const KeywordField& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : std::make_unique<Impl>()) {}
KeywordField& KeywordField::operator=(const KeywordField& other) {
  if (this != &other) {
    KeywordField copy(other);
    impl_ = std::move(copy.impl_);
  }
  return *this;
}
KeywordField::KeywordField(KeywordField&& other) noexcept = default;
KeywordField& KeywordField::operator=(KeywordField&& other) noexcept = default;

const SlotSet* KeywordField::find(std::string_view term) const {
  if (!impl_) return nullptr;
  auto it = impl_->terms.find(absl_view(term));
  return it == impl_->terms.end() ? nullptr : &it->second;
}

size_t KeywordField::term_count() const { return impl_ ? impl_->terms.size() : 0; }

void KeywordField::for_each_term_impl(void (*cb)(std::string_view, const SlotSet&, void*),
                                      void* ctx) const {
  if (!impl_) return;
  for (const auto& [term, slots] : impl_->terms) cb(term, slots, ctx);
}

void KeywordField::add(std::string_view term, uint32_t slot) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  auto it = impl_->terms.find(absl_view(term));
  if (it == impl_->terms.end()) it = impl_->terms.emplace(std::string(term), SlotSet()).first;
  if (it->second.contains(slot)) return;
  it->second.insert(slot);
  impl_->slot_terms[slot].push_back(&*it);
}

void KeywordField::remove(uint32_t slot) {
  if (!impl_) return;
  auto it = impl_->slot_terms.find(slot);
  if (it == impl_->slot_terms.end()) return;
  for (Impl::TermNode* node : it->second) {
    node->second.remove(slot);
    if (node->second.empty()) impl_->terms.erase(impl_->terms.find(node->first));
  }
  impl_->slot_terms.erase(it);
}

// ---------------------------------------------------------------------------------------------
// NumericField

struct NumericField::Impl {
  // Builds the reverse maps from entries and common values as a stored index gives them.
  void rebuild_reverse_maps() {
    slot_values.clear();
    stray_keys.clear();
    for (const NumericEntry& e : entries) slot_values[e.slot].push_back(e.value());
    for (const auto& [key, slots] : common) {
      slots.for_each([&, k = key](uint32_t slot) {
        bool explained = false;
        if (auto it = slot_values.find(slot); it != slot_values.end()) {
          for (double v : it->second) explained = explained || common_key(v) == k;
        }
        if (!explained) stray_keys[slot].push_back(k);
        return true;
      });
    }
  }

  void remove_common(int64_t key, uint32_t slot) {
    auto it = common.find(key);
    if (it == common.end()) return;
    it->second.remove(slot);
    if (it->second.empty()) common.erase(it);
  }

  absl::btree_multiset<NumericEntry, NumericEntryLess> entries;
  absl::flat_hash_map<int64_t, SlotSet> common;
  // The entry values of each slot, so that a removal finds its entries by binary search.
  absl::flat_hash_map<uint32_t, absl::InlinedVector<double, 1>> slot_values;
  // Common-value memberships that no entry of the slot explains. Only a stored index that was
  // not written from memory can hold them; they are kept so that a removal still clears them.
  absl::flat_hash_map<uint32_t, absl::InlinedVector<int64_t, 1>> stray_keys;
};

NumericField::NumericField() : impl_(std::make_unique<Impl>()) {}
NumericField::~NumericField() = default;
NumericField::NumericField(const NumericField& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : std::make_unique<Impl>()) {}
NumericField& NumericField::operator=(const NumericField& other) {
  if (this != &other) {
    NumericField copy(other);
    impl_ = std::move(copy.impl_);
  }
  return *this;
}
NumericField::NumericField(NumericField&& other) noexcept = default;
NumericField& NumericField::operator=(NumericField&& other) noexcept = default;

std::optional<int64_t> NumericField::common_key(double value) {
  // 2^63 is exact as a double; NaN fails the comparison.
  if (!(std::fabs(value) <= 9223372036854775808.0)) return std::nullopt;
  if (value != std::trunc(value)) return std::nullopt;
  return saturating_cast<int64_t>(value);
}

size_t NumericField::entry_count() const { return impl_ ? impl_->entries.size() : 0; }
size_t NumericField::common_value_count() const { return impl_ ? impl_->common.size() : 0; }

const SlotSet* NumericField::find_common(int64_t key) const {
  if (!impl_) return nullptr;
  auto it = impl_->common.find(key);
  return it == impl_->common.end() ? nullptr : &it->second;
}

void NumericField::for_each_entry_impl(void (*cb)(double, uint32_t, void*), void* ctx) const {
  if (!impl_) return;
  for (const NumericEntry& e : impl_->entries) cb(e.value(), e.slot, ctx);
}

void NumericField::for_each_common_impl(void (*cb)(int64_t, const SlotSet&, void*),
                                        void* ctx) const {
  if (!impl_) return;
  for (const auto& [key, slots] : impl_->common) cb(key, slots, ctx);
}

namespace {

// A slot set from slots in any order. Large results go through a dense bit array, which is
// much cheaper than sorting them.
SlotSet slots_from(std::vector<uint32_t>& slots) {
  constexpr size_t kSortLimit = 4096;
  if (slots.size() <= kSortLimit) {
    std::sort(slots.begin(), slots.end());
    return SlotSet::from_values(slots);
  }
  uint32_t max_slot = *std::max_element(slots.begin(), slots.end());
  std::vector<uint64_t> bits(static_cast<size_t>(max_slot) / 64 + 1, 0);
  for (uint32_t s : slots) bits[s / 64] |= uint64_t{1} << (s % 64);
  slots.clear();
  for (size_t w = 0; w < bits.size(); ++w) {
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      slots.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
    }
  }
  return SlotSet::from_values(slots);
}

}  // namespace

SlotSet NumericField::slots_at_least(double bound) const {
  if (!impl_ || std::isnan(bound)) return SlotSet();
  // -0.0 and +0.0 are equal as doubles but apart in the total order: start at -0.0 for either.
  double start = bound == 0.0 ? -0.0 : bound;
  std::vector<uint32_t> slots;
  for (auto it = impl_->entries.lower_bound(NumericEntry::of(start, 0));
       it != impl_->entries.end() && !std::isnan(it->value()); ++it) {
    slots.push_back(it->slot);
  }
  return slots_from(slots);
}

SlotSet NumericField::slots_at_most(double bound) const {
  if (!impl_ || std::isnan(bound)) return SlotSet();
  constexpr double kLowest = -std::numeric_limits<double>::infinity();
  std::vector<uint32_t> slots;
  for (auto it = impl_->entries.lower_bound(NumericEntry::of(kLowest, 0));
       it != impl_->entries.end() && it->value() <= bound; ++it) {
    slots.push_back(it->slot);
  }
  return slots_from(slots);
}

void NumericField::add(double value, uint32_t slot) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  impl_->entries.insert(NumericEntry::of(value, slot));
  impl_->slot_values[slot].push_back(value);
  if (auto key = common_key(value)) impl_->common[*key].insert(slot);
}

void NumericField::remove(uint32_t slot) {
  if (!impl_) return;
  if (auto it = impl_->slot_values.find(slot); it != impl_->slot_values.end()) {
    for (double v : it->second) {
      auto e = impl_->entries.find(NumericEntry::of(v, slot));
      if (e != impl_->entries.end()) impl_->entries.erase(e);
      if (auto key = common_key(v)) impl_->remove_common(*key, slot);
    }
    impl_->slot_values.erase(it);
  }
  if (auto it = impl_->stray_keys.find(slot); it != impl_->stray_keys.end()) {
    for (int64_t key : it->second) impl_->remove_common(key, slot);
    impl_->stray_keys.erase(it);
  }
}

// ---------------------------------------------------------------------------------------------
// FieldIndex

FieldIndex::FieldIndex(FieldKind kind) {
  switch (kind) {
    case FieldKind::kKeyword:
      v_.emplace<KeywordField>();
      break;
    case FieldKind::kBoolean:
      v_.emplace<BooleanField>();
      break;
    case FieldKind::kNumeric:
      v_.emplace<NumericField>();
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// MetadataIndex

struct MetadataIndex::Impl {
  FieldIndex& field(const std::string& name, FieldKind kind) {
    return fields.try_emplace(name, kind).first->second;
  }

  absl::flat_hash_map<std::string, FieldIndex> fields;
};

MetadataIndex::MetadataIndex() : impl_(std::make_unique<Impl>()) {}
MetadataIndex::~MetadataIndex() = default;
MetadataIndex::MetadataIndex(const MetadataIndex& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : std::make_unique<Impl>()) {}
MetadataIndex& MetadataIndex::operator=(const MetadataIndex& other) {
  if (this != &other) {
    MetadataIndex copy(other);
    impl_ = std::move(copy.impl_);
  }
  return *this;
}
MetadataIndex::MetadataIndex(MetadataIndex&& other) noexcept = default;
MetadataIndex& MetadataIndex::operator=(MetadataIndex&& other) noexcept = default;

void MetadataIndex::index_json(uint32_t slot, const nlohmann::json& metadata) {
  if (!metadata.is_object() || metadata.empty()) return;
  if (!impl_) impl_ = std::make_unique<Impl>();
  // Object members come in key order.
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    const nlohmann::json& value = it.value();
    if (value.is_boolean()) {
      FieldIndex& f = impl_->field(it.key(), FieldKind::kBoolean);
      if (auto* b = std::get_if<BooleanField>(&f.v_)) {
        bool truth = value.get<bool>();
        (truth ? b->true_bitmap_ : b->false_bitmap_).insert(slot);
        (truth ? b->false_bitmap_ : b->true_bitmap_).remove(slot);
      }
    } else if (value.is_number()) {
      FieldIndex& f = impl_->field(it.key(), FieldKind::kNumeric);
      double v = *json_number(value);
      if (auto* n = std::get_if<NumericField>(&f.v_); n != nullptr && !std::isnan(v)) {
        n->add(v, slot);
      }
    } else if (value.is_string()) {
      FieldIndex& f = impl_->field(it.key(), FieldKind::kKeyword);
      if (auto* k = std::get_if<KeywordField>(&f.v_)) {
        k->add(value.get_ref<const std::string&>(), slot);
      }
    }
    // Nulls, arrays, objects and binary values create no field.
  }
}

void MetadataIndex::remove(uint32_t slot) {
  if (!impl_) return;
  for (auto& [name, f] : impl_->fields) {
    if (auto* k = std::get_if<KeywordField>(&f.v_)) {
      k->remove(slot);
    } else if (auto* b = std::get_if<BooleanField>(&f.v_)) {
      b->true_bitmap_.remove(slot);
      b->false_bitmap_.remove(slot);
    } else if (auto* n = std::get_if<NumericField>(&f.v_)) {
      n->remove(slot);
    }
  }
}

const FieldIndex* MetadataIndex::get(std::string_view field) const {
  if (!impl_) return nullptr;
  auto it = impl_->fields.find(absl_view(field));
  return it == impl_->fields.end() ? nullptr : &it->second;
}

size_t MetadataIndex::field_count() const { return impl_ ? impl_->fields.size() : 0; }

void MetadataIndex::for_each_field_impl(void (*cb)(std::string_view, const FieldIndex&, void*),
                                        void* ctx) const {
  if (!impl_) return;
  for (const auto& [name, f] : impl_->fields) cb(name, f, ctx);
}

Result<std::vector<uint8_t>, IoError> MetadataIndex::to_bytes() const {
  std::vector<uint8_t> all;
  KOVA_TRY(write_to([&](ByteSpan piece) { all.insert(all.end(), piece.begin(), piece.end()); }));
  return all;
}

Result<void, IoError> MetadataIndex::write_to(const std::function<void(ByteSpan)>& sink) const {
  std::vector<uint8_t> out;
  out.reserve(kPieceBytes + 64);
  auto spill = [&] {
    if (out.size() < kPieceBytes) return;
    sink(out);
    out.clear();
  };
  KOVA_TRY(put_u32(out, "field count", field_count()));
  if (impl_) {
    for (const auto& [name, f] : impl_->fields) {
      KOVA_TRY(put_u32(out, "field name", name.size()));
      append_bytes(out, name.data(), name.size());
      out.push_back(static_cast<uint8_t>(f.kind()));
      if (const auto* k = f.keyword()) {
        KOVA_TRY(put_u32(out, "term count", k->term_count()));
        if (!k->impl_) continue;
        for (const auto& [term, slots] : k->impl_->terms) {
          KOVA_TRY(put_u32(out, "term length", term.size()));
          append_bytes(out, term.data(), term.size());
          KOVA_TRY(put_bitmap(out, "bitmap length", slots));
          spill();
        }
      } else if (const auto* b = f.boolean()) {
        KOVA_TRY(put_bitmap(out, "true bitmap", b->true_bitmap_));
        KOVA_TRY(put_bitmap(out, "false bitmap", b->false_bitmap_));
      } else if (const auto* n = f.numeric()) {
        KOVA_TRY(put_u32(out, "entries count", n->entry_count()));
        if (n->impl_) {
          for (const NumericEntry& e : n->impl_->entries) {
            append_le<double>(out, e.value());
            append_le<uint32_t>(out, e.slot);
            spill();
          }
        }
        KOVA_TRY(put_u32(out, "common values", n->common_value_count()));
        if (n->impl_) {
          for (const auto& [key, slots] : n->impl_->common) {
            append_le<int64_t>(out, key);
            KOVA_TRY(put_bitmap(out, "bitmap length", slots));
            spill();
          }
        }
      }
      spill();
    }
  }
  if (!out.empty()) sink(out);
  return {};
}

Result<MetadataIndex, IoError> MetadataIndex::from_bytes(ByteSpan bytes) {
  Input in(bytes);
  KOVA_ASSIGN_OR_RETURN(uint32_t field_count, in.limited("field count", kMaxFieldCount));
  MetadataIndex index;
  index.impl_->fields.reserve(field_count);
  for (uint32_t i = 0; i < field_count; ++i) {
    KOVA_ASSIGN_OR_RETURN(uint32_t name_length, in.limited("field name length", kMaxNameBytes));
    KOVA_ASSIGN_OR_RETURN(std::string name, in.text(name_length));
    KOVA_ASSIGN_OR_RETURN(uint8_t tag, in.fixed<uint8_t>());
    switch (tag) {
      case static_cast<uint8_t>(FieldKind::kKeyword): {
        FieldIndex f(FieldKind::kKeyword);
        auto& impl = *std::get<KeywordField>(f.v_).impl_;
        KOVA_ASSIGN_OR_RETURN(uint32_t count, in.limited("term count", kMaxTermCount));
        impl.terms.reserve(std::min<size_t>(count, kMaxReserve));
        for (uint32_t t = 0; t < count; ++t) {
          KOVA_ASSIGN_OR_RETURN(uint32_t term_length, in.limited("term length", kMaxTermBytes));
          KOVA_ASSIGN_OR_RETURN(std::string term, in.text(term_length));
          KOVA_ASSIGN_OR_RETURN(uint32_t bitmap_length,
                                in.limited("bitmap length", kMaxBitmapBytes));
          KOVA_ASSIGN_OR_RETURN(SlotSet slots, in.bitmap(bitmap_length));
          impl.terms.insert_or_assign(std::move(term), std::move(slots));
        }
        impl.rebuild_slot_terms();
        index.impl_->fields.insert_or_assign(std::move(name), std::move(f));
        break;
      }
      case static_cast<uint8_t>(FieldKind::kBoolean): {
        FieldIndex f(FieldKind::kBoolean);
        auto& b = std::get<BooleanField>(f.v_);
        KOVA_ASSIGN_OR_RETURN(uint32_t true_length, in.limited("true bitmap", kMaxBitmapBytes));
        KOVA_ASSIGN_OR_RETURN(b.true_bitmap_, in.bitmap(true_length));
        KOVA_ASSIGN_OR_RETURN(uint32_t false_length, in.limited("false bitmap", kMaxBitmapBytes));
        KOVA_ASSIGN_OR_RETURN(b.false_bitmap_, in.bitmap(false_length));
        index.impl_->fields.insert_or_assign(std::move(name), std::move(f));
        break;
      }
      case static_cast<uint8_t>(FieldKind::kNumeric): {
        FieldIndex f(FieldKind::kNumeric);
        auto& impl = *std::get<NumericField>(f.v_).impl_;
        KOVA_ASSIGN_OR_RETURN(uint32_t count, in.limited("entries count", kMaxEntryCount));
        // Entries have a fixed size: fail before reading when the bytes cannot hold them.
        if (static_cast<uint64_t>(count) * kEntryBytes > in.remaining()) {
          return unexpected(short_read());
        }
        std::vector<NumericEntry> entries;
        entries.reserve(std::min<size_t>(count, kMaxReserve));
        for (uint32_t e = 0; e < count; ++e) {
          KOVA_ASSIGN_OR_RETURN(double value, in.fixed<double>());
          KOVA_ASSIGN_OR_RETURN(uint32_t slot, in.fixed<uint32_t>());
          entries.push_back(NumericEntry::of(value, slot));
        }
        // Written entries are already in order; sorting keeps range lookups exact even for
        // bytes that are not.
        if (!std::is_sorted(entries.begin(), entries.end(), NumericEntryLess())) {
          std::stable_sort(entries.begin(), entries.end(), NumericEntryLess());
        }
        impl.entries.insert(entries.begin(), entries.end());
        KOVA_ASSIGN_OR_RETURN(uint32_t common_count,
                              in.limited("common values count", kMaxCommonValueCount));
        impl.common.reserve(std::min<size_t>(common_count, kMaxReserve));
        for (uint32_t c = 0; c < common_count; ++c) {
          KOVA_ASSIGN_OR_RETURN(int64_t key, in.fixed<int64_t>());
          KOVA_ASSIGN_OR_RETURN(uint32_t bitmap_length,
                                in.limited("bitmap length", kMaxBitmapBytes));
          KOVA_ASSIGN_OR_RETURN(SlotSet slots, in.bitmap(bitmap_length));
          impl.common.insert_or_assign(key, std::move(slots));
        }
        impl.rebuild_reverse_maps();
        index.impl_->fields.insert_or_assign(std::move(name), std::move(f));
        break;
      }
      default:
        return unexpected(invalid_data(fmt::format(kUnknownTagFormat, tag)));
    }
  }
  // Bytes after the last field are ignored.
  return index;
}

}  // namespace kovadb::kova
