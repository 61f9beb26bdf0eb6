// MetadataFilter: a condition on the top-level fields of a record's JSON metadata, tested per
// record or evaluated into a slot set through the metadata index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/common/roaring.h"
#include "src/kova/metadata.h"

namespace kovadb::store {

// A filter tree: comparison leaves on one field (named by its exact top-level key; no path
// syntax) and And/Or nodes. A filter owns its strings, values and children. Both operations
// only read, so one filter may be evaluated from several threads at once.
class MetadataFilter {
 public:
  enum class Kind : uint8_t {
    kEq = 0,
    kNe = 1,
    kGte = 2,
    kLt = 3,
    kGt = 4,
    kLte = 5,
    kIn = 6,
    kContains = 7,
    kAnd = 8,
    kOr = 9,
  };

  static MetadataFilter eq(std::string field, nlohmann::json value);
  static MetadataFilter ne(std::string field, nlohmann::json value);
  static MetadataFilter gte(std::string field, double bound);
  static MetadataFilter lt(std::string field, double bound);
  static MetadataFilter gt(std::string field, double bound);
  static MetadataFilter lte(std::string field, double bound);
  static MetadataFilter in(std::string field, std::vector<nlohmann::json> values);
  static MetadataFilter contains(std::string field, std::string substring);
  static MetadataFilter and_(std::vector<MetadataFilter> children);
  static MetadataFilter or_(std::vector<MetadataFilter> children);

  ~MetadataFilter();
  MetadataFilter(const MetadataFilter& other);
  MetadataFilter& operator=(const MetadataFilter& other);
  MetadataFilter(MetadataFilter&& other) noexcept;
  MetadataFilter& operator=(MetadataFilter&& other) noexcept;

  Kind kind() const { return kind_; }
  // The field of a leaf; empty for And and Or.
  const std::string& field() const { return field_; }
  // The value of Eq and Ne. REQUIRES: kind() is kEq or kNe.
  const nlohmann::json& value() const;
  // The values of In (Eq and Ne hold their one value here).
  const std::vector<nlohmann::json>& values() const { return values_; }
  // The bound of Gte, Lt, Gt and Lte.
  double bound() const { return bound_; }
  // The substring of Contains.
  const std::string& substring() const { return substring_; }
  // The sub-filters of And and Or.
  const std::vector<MetadataFilter>& children() const { return children_; }

  // Whether one record's metadata satisfies the filter. Pass an empty object or null for a
  // record without metadata. This is the reference meaning of every filter; equality is
  // json_equal (an integer never equals a floating-point number).
  bool matches(const nlohmann::json& metadata) const;

  // The set of slots whose indexed metadata satisfies the filter, or nothing when the index
  // cannot answer (the caller then tests records with matches()). The set may hold deleted
  // slots. Unlike matches(), numeric equality through the index compares double values, so 3
  // and 3.0 are equal there.
  // Long keyword terms are compared with the records' values through `records`.
  std::optional<SlotSet> evaluate_bitmap(const kova::MetadataIndex& index,
                                         kova::MetadataOf records) const;
  // Whether a present evaluate_bitmap() result holds exactly the indexed slots that matches()
  // selects: it does unless the filter tests a number for equality (Eq or In with a numeric
  // value), which the index does by double value.
  bool bitmap_agrees_with_matches() const;
  // Whether a search selects by the index's numeric equality (by double value) wherever the
  // index answers: it does for filters without Lt and Gt. A filter holding Lt or Gt selects
  // what matches() does in a search too, as it did when the index did not answer those.
  bool search_takes_index_equality() const;

 private:
  explicit MetadataFilter(Kind kind);

  Kind kind_;
  double bound_ = 0.0;
  std::string field_;
  std::string substring_;
  std::vector<nlohmann::json> values_;
  std::vector<MetadataFilter> children_;
};

// Equality of JSON values for filters: the same kind and the same value. Integers (signed or
// unsigned) compare by value and never equal floating-point numbers; floating-point numbers
// compare as doubles (NaN equals nothing, 0.0 equals -0.0); arrays and objects compare
// element by element.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace kovadb::store
