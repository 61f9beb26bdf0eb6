// MetadataIndex: slot sets per top-level field of the records' JSON metadata, and the byte form
// in which the data file stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/common/bytes.h"
#include "src/common/error.h"
#include "src/common/function_ref.h"
#include "src/common/result.h"
#include "src/common/roaring.h"

namespace kovadb::kova {

class MetadataIndex;

// The metadata object a record holds at a slot, or nullptr when it has none. Long string values
// are held by the index as hashes of their text, which it reads back from the records through
// this when it needs the text itself: every call that takes one must see the metadata the slots
// were indexed with (for a slot being indexed again, the old or the new).
using MetadataOf = FunctionRef<const nlohmann::json*(uint32_t slot)>;

// The variant of a field, fixed by the kind of the first value indexed under its name. The
// values are the tags of the byte form.
enum class FieldKind : uint8_t {
  kKeyword = 0,
  kBoolean = 1,
  kNumeric = 2,
};

// Slot sets of the string values of one field, by exact term. No term holds an empty set after
// a removal. Terms of at least kLongTermBytes bytes (texts, say) are kept as a hash and the slots
// holding them, their text being the records' own value of the field.
class KeywordField {
 public:
  KeywordField();
  ~KeywordField();
  KeywordField(const KeywordField& other);
  KeywordField& operator=(const KeywordField& other);
  KeywordField(KeywordField&& other) noexcept;
  KeywordField& operator=(KeywordField&& other) noexcept;

  static constexpr size_t kLongTermBytes = 32;

  // The slots holding exactly this term, or nothing.
  std::optional<SlotSet> find(std::string_view term, MetadataOf records) const;
  size_t term_count() const;
  // Calls f(term, slots) for every term, in unspecified order. A long term whose slots hold no
  // such value any more is left out.
  void for_each_term(FunctionRef<void(std::string_view, const SlotSet&)> f,
                     MetadataOf records) const;

 private:
  friend class MetadataIndex;

  struct Impl;
  void add(std::string_view term, uint32_t slot, MetadataOf records);
  void remove(uint32_t slot, MetadataOf records);
  std::unique_ptr<Impl> impl_;  // null only when moved from; reads as empty
};

// Slot sets of the records whose value of one field is true, and false.
class BooleanField {
 public:
  const SlotSet& true_bitmap() const { return true_bitmap_; }
  const SlotSet& false_bitmap() const { return false_bitmap_; }

 private:
  friend class MetadataIndex;

  SlotSet true_bitmap_;
  SlotSet false_bitmap_;
};

// The numeric values of one field: every (value, slot) pair ordered by the IEEE 754 total order
// of the value (-0.0 before +0.0; a NaN is never indexed), and the slot sets of the integral
// values by their saturated i64 key. Insertion and removal cost O(log n) per pair.
class NumericField {
 public:
  NumericField();
  ~NumericField();
  NumericField(const NumericField& other);
  NumericField& operator=(const NumericField& other);
  NumericField(NumericField&& other) noexcept;
  NumericField& operator=(NumericField&& other) noexcept;

  size_t entry_count() const;
  // Calls f(value, slot) for every entry in order.
  void for_each_entry(FunctionRef<void(double, uint32_t)> f) const;

  size_t common_value_count() const;
  // The slots of the integral values with this key, or nothing.
  std::optional<SlotSet> find_common(int64_t key) const;
  // Calls f(key, slots) for every key, in unspecified order (a set made for each).
  void for_each_common(FunctionRef<void(int64_t, const SlotSet&)> f) const;

  // The key of `value` in the common values: the value converted to i64 with saturation when
  // it is integral and |value| <= 2^63; nothing otherwise (fractions, infinities, NaN).
  static std::optional<int64_t> common_key(double value);

  // A range of values as doubles compare: low < v (low <= v when `low_closed`) and v < high
  // (v <= high when `high_closed`). Infinities are values like any other; a range with a NaN
  // bound holds none.
  struct Range {
    double low = -std::numeric_limits<double>::infinity();
    bool low_closed = true;
    double high = std::numeric_limits<double>::infinity();
    bool high_closed = true;

    // The values in both ranges.
    Range intersect(const Range& other) const;
  };
  // Slots of the entries whose value lies in `range`: a binary search for the first and a scan
  // of the entries up to the last, never a look at the records.
  SlotSet slots_in(const Range& range) const;
  // Slots of the entries whose value v satisfies v >= bound (resp. v <= bound).
  SlotSet slots_at_least(double bound) const { return slots_in(Range{.low = bound}); }
  SlotSet slots_at_most(double bound) const { return slots_in(Range{.high = bound}); }

 private:
  friend class MetadataIndex;

  struct Impl;
  void add(double value, uint32_t slot);
  void remove(uint32_t slot);
  std::unique_ptr<Impl> impl_;  // null only when moved from; reads as empty
};

// The index of one field name: one of the three variants.
class FieldIndex {
 public:
  explicit FieldIndex(FieldKind kind);

  FieldKind kind() const { return static_cast<FieldKind>(v_.index()); }
  // The variant's contents, or nullptr when the field is of another kind.
  const KeywordField* keyword() const { return std::get_if<KeywordField>(&v_); }
  const BooleanField* boolean() const { return std::get_if<BooleanField>(&v_); }
  const NumericField* numeric() const { return std::get_if<NumericField>(&v_); }

 private:
  friend class MetadataIndex;

  // Alternative order equals the FieldKind values.
  std::variant<KeywordField, BooleanField, NumericField> v_;
};

// An inverted index over the top-level fields of the records' metadata: strings, numbers and
// booleans directly under the metadata object are indexed by slot; nested objects, arrays and
// nulls are not. The index does not know ids.
//
// Not thread-safe: the store's lock guards it (shared for reads, exclusive for changes).
class MetadataIndex {
 public:
  MetadataIndex();
  ~MetadataIndex();
  MetadataIndex(const MetadataIndex& other);
  MetadataIndex& operator=(const MetadataIndex& other);
  MetadataIndex(MetadataIndex&& other) noexcept;
  MetadataIndex& operator=(MetadataIndex&& other) noexcept;

  // Indexes the top-level fields of one record's metadata under `slot`. Does nothing unless the
  // metadata is a non-empty object. A value whose kind differs from its field's is skipped.
  void index_json(uint32_t slot, const nlohmann::json& metadata, MetadataOf records);
  // Removes `slot` from every field. Fields themselves are kept even when they become empty.
  // `records` must still hold the metadata the slot was indexed with.
  void remove(uint32_t slot, MetadataOf records);

  // Drops a field with everything indexed under it (for a write taken back that made it).
  void erase_field(std::string_view field);

  // The index of a field name, or nullptr. Valid until the index is next changed.
  const FieldIndex* get(std::string_view field) const;
  size_t field_count() const;
  // Calls f(name, field) for every field, in unspecified order.
  void for_each_field(FunctionRef<void(std::string_view, const FieldIndex&)> f) const;

  // The byte form. Fails with an invalid-data error "{label} exceeds u32::MAX: {value}" when a
  // count or length does not fit in 32 bits. Long terms are read back through `records`.
  Result<std::vector<uint8_t>, IoError> to_bytes(MetadataOf records) const;
  // The same bytes handed to `out` in pieces of about kPieceBytes (a single bitmap may make
  // one larger), so that no copy of the whole form is built. On an error the pieces handed so
  // far are not the whole form.
  static constexpr size_t kPieceBytes = size_t{64} << 10;
  Result<void, IoError> write_to(FunctionRef<void(ByteSpan)> out, MetadataOf records) const;
  // The number of bytes write_to() hands out, counted without making them; fails as it does.
  Result<uint64_t, IoError> byte_size(MetadataOf records) const;
  // Reads the byte form from untrusted bytes. Every count and length is checked against its
  // limit before anything is allocated for it; damaged bytes give an error and no index.
  static Result<MetadataIndex, IoError> from_bytes(ByteSpan bytes);

 private:
  // The byte form, made into `out` (metadata_codec.cc).
  template <typename Out>
  Result<void, IoError> write_form(Out& out, MetadataOf records) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;  // null only when moved from; reads as empty
};

}  // namespace kovadb::kova
