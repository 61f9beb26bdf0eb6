// The field indexes of the metadata index: indexing a record's top-level fields, removals and
// lookups. The byte form is in metadata_codec.cc.
#include "src/kova/metadata.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/common/float_order.h"
#include "src/kova/metadata_impl.h"

namespace kovadb::kova {

using metadata_internal::absl_view;

namespace {

// Signed and unsigned integers are read by their own type, since a value above 2^63 - 1 does not
// fit int64_t. Integers beyond 2^53 may round to a neighbouring double.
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// KeywordField

KeywordField::KeywordField() : impl_(std::make_unique<Impl>()) {}
KeywordField::~KeywordField() = default;
// A moved-from field has a null impl_; copying one gives an empty field, not another null.
KeywordField::KeywordField(const KeywordField& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : std::make_unique<Impl>()) {}
// The copy is complete before impl_ is replaced, so an exception while copying leaves this field
// unchanged.
KeywordField& KeywordField::operator=(const KeywordField& other) {
  if (this != &other) {
    KeywordField copy(other);
    impl_ = std::move(copy.impl_);
  }
  return *this;
}
// Moving leaves the source with a null impl_. The other methods therefore test impl_ first, and
// add() creates it anew.
KeywordField::KeywordField(KeywordField&& other) noexcept = default;
KeywordField& KeywordField::operator=(KeywordField&& other) noexcept = default;

// The view points into the record's own string, so it is good only while that record stays in
// place. A missing record, a record that is no object, a missing field and a value that is no
// string all give nothing.
std::optional<std::string_view> KeywordField::Impl::value_at(uint32_t slot,
                                                             MetadataOf records) const {
  const nlohmann::json* metadata = records(slot);
  if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find(name);
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Sets of long terms hold slots without the text, so the text is read back from the record of a
// slot in the set. The walk stops at the first slot that yields a string. `besides` is asked last,
// because that slot's record may already hold a different value: for {4, 9} besides 4, slot 9
// answers, and slot 4 is read only if 9 has no text.
std::optional<std::string_view> KeywordField::Impl::text_of(const CompactSlots& t,
                                                            MetadataOf records,
                                                            std::optional<uint32_t> besides) const {
  std::optional<std::string_view> text;
  t.for_each([&](uint32_t slot) {
    if (slot != besides) text = value_at(slot, records);
    return !text.has_value();
  });
  if (!text.has_value() && besides.has_value() && t.contains(*besides)) {
    text = value_at(*besides, records);
  }
  return text;
}

// An unknown term gives nothing rather than an empty set.
std::optional<SlotSet> KeywordField::find(std::string_view term, MetadataOf records) const {
  if (!impl_) return std::nullopt;
  if (term.size() >= kLongTermBytes) {
    auto it = impl_->long_terms.find(long_term_hash(term));
    if (it == impl_->long_terms.end()) return std::nullopt;
    std::optional<SlotSet> found;
    it->second.for_each([&](const CompactSlots& t) {
      // Different long terms can share a hash, so a set counts as a match only once its text has
      // been compared.
      if (impl_->text_of(t, records) == term) found = t.to_set();
      return !found.has_value();
    });
    return found;
  }
  auto it = impl_->terms.find(absl_view(term));
  if (it == impl_->terms.end()) return std::nullopt;
  return it->second;
}

// long_count counts sets, not hash entries, since one entry holds several sets when hashes
// collide.
size_t KeywordField::term_count() const {
  return impl_ ? impl_->terms.size() + impl_->long_count : 0;
}

// Short terms come first and long ones after, so the whole sequence is not sorted by text. A long
// set is passed over when none of its slots has a record with the text, though term_count() still
// includes it.
void KeywordField::for_each_term(FunctionRef<void(std::string_view, const SlotSet&)> f,
                                 MetadataOf records) const {
  if (!impl_) return;
  for (const auto& [term, slots] : impl_->terms) f(term, slots);
  for (const auto& [hash, entry] : impl_->long_terms) {
    entry.for_each([&](const CompactSlots& t) {
      if (std::optional<std::string_view> text = impl_->text_of(t, records)) f(*text, t.to_set());
      return true;
    });
  }
}

void KeywordField::add(std::string_view term, uint32_t slot, MetadataOf records) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  if (term.size() >= kLongTermBytes) {
    // A new hash gets an entry already holding this slot, so only the count is left to update.
    auto [it, added] = impl_->long_terms.try_emplace(long_term_hash(term), slot);
    if (!added) {
      // Edits made through bucket() are followed by settle(), here and in remove(), unless the
      // entry itself is erased.
      LongEntry::Bucket& bucket = it->second.bucket();
      auto same = std::find_if(bucket.begin(), bucket.end(), [&](const CompactSlots& t) {
        // Passing slot as `besides` keeps the record of the slot being added from naming an older
        // set it is still in, as long as another slot can answer.
        return impl_->text_of(t, records, slot) == term;
      });
      if (same != bucket.end()) {
        same->insert(slot);
      } else {
        // No set under this hash has the same text, so the term is new and gets a set of its own.
        bucket.emplace_back(slot);
        ++impl_->long_count;
      }
      it->second.settle();
    } else {
      ++impl_->long_count;
    }
    return;
  }
  auto it = impl_->terms.find(absl_view(term));
  if (it == impl_->terms.end()) it = impl_->terms.emplace(std::string(term), SlotSet()).first;
  // Returning here keeps slot_terms from listing the same term twice for a slot. remove() would
  // otherwise visit a node it had just erased.
  if (it->second.contains(slot)) return;
  it->second.insert(slot);
  // slot_terms points at the entries of terms themselves, so terms must be a container whose
  // entries stay at their address while others come and go.
  impl_->slot_terms[slot].push_back(&*it);
}

// Short terms are found through slot_terms without reading any record, while a long term is found
// only through the slot's current value. Call this before the slot's record is changed or dropped,
// or its long term stays indexed.
void KeywordField::remove(uint32_t slot, MetadataOf records) {
  if (!impl_) return;
  if (auto it = impl_->slot_terms.find(slot); it != impl_->slot_terms.end()) {
    for (Impl::TermNode* node : it->second) {
      node->second.remove(slot);
      // The key passed to find() lies inside the node to be destroyed. Erasing by iterator means
      // it is no longer in use by then.
      if (node->second.empty()) impl_->terms.erase(impl_->terms.find(node->first));
    }
    impl_->slot_terms.erase(it);
  }
  // Without long terms there is no need to read the record.
  if (impl_->long_terms.empty()) return;
  // The slot's long term is the one its value names: the records still hold that value.
  std::optional<std::string_view> value = impl_->value_at(slot, records);
  if (!value.has_value() || value->size() < kLongTermBytes) return;
  auto it = impl_->long_terms.find(long_term_hash(*value));
  if (it == impl_->long_terms.end()) return;
  LongEntry::Bucket& bucket = it->second.bucket();
  // The set is picked by the slot it holds, so colliding terms need no text comparison here.
  auto t = std::find_if(bucket.begin(), bucket.end(),
                        [&](const CompactSlots& held) { return held.contains(slot); });
  if (t != bucket.end() && t->remove(slot)) {
    bucket.erase(t);
    --impl_->long_count;
  }
  if (bucket.empty()) {
    // An entry without sets must go, or long_terms.empty() would stop being a usable shortcut.
    impl_->long_terms.erase(it);
  } else {
    it->second.settle();
  }
}

// ---------------------------------------------------------------------------------------------
// NumericField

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

// Gives the integer that a whole number is filed under in `common`: 3.0 gives 3, 2.5 and the
// infinities give nothing, and both zeros give 0.
std::optional<int64_t> NumericField::common_key(double value) {
  // 2^63 is exact as a double; NaN fails the comparison.
  if (!(std::fabs(value) <= 9223372036854775808.0)) return std::nullopt;
  if (value != std::trunc(value)) return std::nullopt;
  // 2^63 passes the range test but is one more than int64_t can hold, where a plain cast would be
  // undefined.
  return saturating_cast<int64_t>(value);
}

size_t NumericField::entry_count() const { return impl_ ? impl_->entries.size() : 0; }
size_t NumericField::common_value_count() const { return impl_ ? impl_->common.size() : 0; }

std::optional<SlotSet> NumericField::find_common(int64_t key) const {
  if (!impl_) return std::nullopt;
  auto it = impl_->common.find(key);
  if (it == impl_->common.end()) return std::nullopt;
  return it->second.to_set();
}

// Entries come in the order of their values. A slot with several different values is visited once
// for each.
void NumericField::for_each_entry(FunctionRef<void(double, uint32_t)> f) const {
  if (!impl_) return;
  for (const NumericEntry& e : impl_->entries) f(e.value(), e.slot);
}

void NumericField::for_each_common(FunctionRef<void(int64_t, const SlotSet&)> f) const {
  if (!impl_) return;
  for (const auto& [key, slots] : impl_->common) f(key, slots.to_set());
}

namespace {

// A slot set from the slots of two runs, each in any order. Large results go through a dense
// bit array, which is much cheaper than sorting them.
SlotSet slots_from(std::span<const uint32_t> a, std::span<const uint32_t> b = {}) {
  constexpr size_t kSortLimit = 4096;
  std::vector<uint32_t> slots;
  // Small inputs are simply joined and sorted.
  if (a.size() + b.size() <= kSortLimit) {
    slots.reserve(a.size() + b.size());
    slots.insert(slots.end(), a.begin(), a.end());
    slots.insert(slots.end(), b.begin(), b.end());
    std::sort(slots.begin(), slots.end());
    return SlotSet::from_values(slots);
  }
  uint32_t max_slot = 0;
  for (uint32_t s : a) max_slot = std::max(max_slot, s);
  for (uint32_t s : b) max_slot = std::max(max_slot, s);
  // One bit for each slot up to the highest, so the size follows the largest slot number and not
  // the count. Slot 130 is bit 2 of word 2, and a slot present in both runs sets the same bit
  // twice.
  std::vector<uint64_t> bits(static_cast<size_t>(max_slot) / 64 + 1, 0);
  for (uint32_t s : a) bits[s / 64] |= uint64_t{1} << (s % 64);
  for (uint32_t s : b) bits[s / 64] |= uint64_t{1} << (s % 64);
  slots.reserve(a.size() + b.size());
  for (size_t w = 0; w < bits.size(); ++w) {
    // word & (word - 1) clears the lowest set bit: 0b1010 yields bit 1, becomes 0b1000, yields bit
    // 3 and ends. The slots therefore come out ascending and without repeats.
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      slots.push_back(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
    }
  }
  return SlotSet::from_values(slots);
}

}  // namespace

// Takes the higher low bound and the lower high bound, each with its own open or closed flag. [1,
// 5] with (1, 9] gives (1, 5].
NumericField::Range NumericField::Range::intersect(const Range& other) const {
  Range out = *this;
  // Of two equal bounds the open one is the narrower.
  if (other.low > low || (other.low == low && !other.low_closed)) {
    out.low = other.low;
    out.low_closed = other.low_closed;
  }
  if (other.high < high || (other.high == high && !other.high_closed)) {
    out.high = other.high;
    out.high_closed = other.high_closed;
  }
  // A NaN bound on either side leaves no value (the comparisons above kept this side's NaN).
  if (std::isnan(other.low) || std::isnan(other.high)) {
    // A NaN in one bound is enough, since slots_in() returns an empty set when either bound is
    // NaN.
    out.low = std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

// Turns the range into a half-open run of keys, from lo_key up to but not including hi_key, so
// that open and closed bounds need no separate handling later. The run is then read from the
// sorted arrays if they are ready, or from the ordered entries if not.
SlotSet NumericField::slots_in(const Range& range) const {
  if (!impl_ || std::isnan(range.low) || std::isnan(range.high)) return SlotSet();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Nothing lies above +inf. nextafter would return +inf itself and wrongly let entries of +inf
  // in.
  if (!range.low_closed && range.low == kInf) return SlotSet();
  // The entries in range run from the first value the range can hold up to the first value
  // past it; past an open bound lies the next double up (which also steps over both zeros).
  // -0.0 and +0.0 are equal as doubles but apart in the total order: a bound at zero is taken
  // at -0.0.
  auto key_at = [](double v) { return NumericEntry::of(v == 0.0 ? -0.0 : v, 0).key; };
  // For (2, 5] the start is the first double above 2, and the end below is the first double above
  // 5, so 2 is left out and 5 is kept.
  const double start = range.low_closed ? range.low : std::nextafter(range.low, kInf);
  const uint64_t lo_key = key_at(start);
  // The past-the-end key; +inf closed runs to the end of the numbers.
  const std::optional<uint64_t> hi_key =
      !range.high_closed   ? std::optional(key_at(range.high))
      : range.high == kInf ? std::nullopt
                           : std::optional(key_at(std::nextafter(range.high, kInf)));
  // Catches empty and reversed ranges: (3, 3) starts just above 3 and ends at 3, and [5, 2] ends
  // before it starts.
  if (hi_key.has_value() && *hi_key <= lo_key) return SlotSet();

  const Impl& f = *impl_;
  // add() and remove() drop the sorted arrays, so after a change the ordered entries can still
  // answer, one step per entry in the range.
  if (!f.sorted.ready_for(f.entries)) {
    std::vector<uint32_t> in;
    for (auto it = f.entries.lower_bound(NumericEntry{lo_key, 0});
         it != f.entries.end() && (!hi_key.has_value() || it->key < *hi_key); ++it) {
      in.push_back(it->slot);
    }
    return slots_from(in);
  }
  const std::vector<uint64_t>& keys = f.sorted.keys();
  const std::span<const uint32_t> slots(f.sorted.slots());
  // keys and slots run in parallel, so a position found in keys is also the position of its slot.
  // The second search can begin at lo because hi_key is greater than lo_key.
  const size_t lo = std::lower_bound(keys.begin(), keys.end(), lo_key) - keys.begin();
  const size_t hi = hi_key.has_value()
                        ? std::lower_bound(keys.begin() + lo, keys.end(), *hi_key) - keys.begin()
                        : keys.size();
  // A range holding most of the field, when a slot holds one value of it at most, is the
  // field's slots less the few outside.
  const bool one_value_a_slot = f.slot_values.size() == f.entries.size();
  // With 1000 entries and positions 100 to 900 in range, 800 is over half, so the 200 outside are
  // subtracted from entry_slots. A slot with one value inside and another outside would be lost
  // this way, hence the test for one value a slot.
  if (one_value_a_slot && hi - lo > keys.size() / 2) {
    return f.entry_slots - slots_from(slots.first(lo), slots.subspan(hi));
  }
  return slots_from(slots.subspan(lo, hi - lo));
}

// Adds to the values the slot already has and replaces none of them. Whole numbers are also filed
// under their integer key for find_common().
void NumericField::add(double value, uint32_t slot) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  // The sorted arrays reflect the entries before this change and would miss the new one.
  impl_->sorted.drop();
  impl_->entries.insert(NumericEntry::of(value, slot));
  impl_->slot_values[slot].push_back(value);
  impl_->entry_slots.insert(slot);
  if (auto key = common_key(value)) impl_->add_common(*key, slot);
}

// Works from the values kept in slot_values, so unlike the keyword field it needs no records.
void NumericField::remove(uint32_t slot) {
  if (!impl_) return;
  if (auto it = impl_->slot_values.find(slot); it != impl_->slot_values.end()) {
    impl_->sorted.drop();
    for (double v : it->second) {
      auto e = impl_->entries.find(NumericEntry::of(v, slot));
      if (e != impl_->entries.end()) impl_->entries.erase(e);
      if (auto key = common_key(v)) impl_->remove_common(*key, slot);
    }
    // Erased only after the loop, which is still reading this list of values.
    impl_->slot_values.erase(it);
    impl_->entry_slots.remove(slot);
  }
  // Keys in stray_keys are listed per slot apart from slot_values, so the loop above does not
  // reach them.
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

// A slot's keyword and numeric values add to those it already has, while a boolean replaces the
// earlier one. When a record is rewritten, call remove() with the old record still in place, then
// index the new one.
void MetadataIndex::index_json(uint32_t slot, const nlohmann::json& metadata, MetadataOf records) {
  if (!metadata.is_object() || metadata.empty()) return;
  if (!impl_) impl_ = std::make_unique<Impl>();
  // Object members come in key order.
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    const nlohmann::json& value = it.value();
    if (value.is_boolean()) {
      FieldIndex& f = impl_->field(it.key(), FieldKind::kBoolean);
      // A field has one kind. When the field under this name is of another kind, get_if gives null
      // and the value is left out of the index.
      if (auto* b = std::get_if<BooleanField>(&f.v_)) {
        // The slot goes into one bitmap and out of the other, so it is never both true and false.
        bool truth = value.get<bool>();
        (truth ? b->true_bitmap_ : b->false_bitmap_).insert(slot);
        (truth ? b->false_bitmap_ : b->true_bitmap_).remove(slot);
      }
    } else if (value.is_number()) {
      FieldIndex& f = impl_->field(it.key(), FieldKind::kNumeric);
      // is_number() is true for just the three types json_number() handles, so the optional has a
      // value.
      double v = *json_number(value);
      // NaN equals nothing and lies in no range, so no lookup by value could ask for it.
      if (auto* n = std::get_if<NumericField>(&f.v_); n != nullptr && !std::isnan(v)) {
        n->add(v, slot);
      }
    } else if (value.is_string()) {
      FieldIndex& f = impl_->field(it.key(), FieldKind::kKeyword);
      if (auto* k = std::get_if<KeywordField>(&f.v_)) {
        k->add(value.get_ref<const std::string&>(), slot, records);
      }
    }
    // Nulls, arrays, objects and binary values create no field.
  }
}

// Goes through all fields, since the index does not list which ones a slot is in. The records must
// still hold the slot's old values for the keyword fields. A field left without slots stays in the
// index.
void MetadataIndex::remove(uint32_t slot, MetadataOf records) {
  if (!impl_) return;
  for (auto& [name, f] : impl_->fields) {
    if (auto* k = std::get_if<KeywordField>(&f.v_)) {
      k->remove(slot, records);
    } else if (auto* b = std::get_if<BooleanField>(&f.v_)) {
      b->true_bitmap_.remove(slot);
      b->false_bitmap_.remove(slot);
    } else if (auto* n = std::get_if<NumericField>(&f.v_)) {
      n->remove(slot);
    }
  }
}

void MetadataIndex::erase_field(std::string_view field) {
  if (!impl_) return;
  auto it = impl_->fields.find(absl_view(field));
  if (it != impl_->fields.end()) impl_->fields.erase(it);
}

// The pointer leads into the index itself, so it ends with the field: after erase_field() on that
// name, or when the index is assigned to or destroyed.
const FieldIndex* MetadataIndex::get(std::string_view field) const {
  if (!impl_) return nullptr;
  auto it = impl_->fields.find(absl_view(field));
  return it == impl_->fields.end() ? nullptr : &it->second;
}

size_t MetadataIndex::field_count() const { return impl_ ? impl_->fields.size() : 0; }

void MetadataIndex::for_each_field(FunctionRef<void(std::string_view, const FieldIndex&)> f) const {
  if (!impl_) return;
  for (const auto& [name, field] : impl_->fields) f(name, field);
}

}  // namespace kovadb::kova
