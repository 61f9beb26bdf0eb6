// FastFieldRangeWeight: a range over a field's column in the column store instead of its term
// dictionary. Each scorer maps both bounds into the order in which the column compares its
// values (numbers and dates in their order-keeping u64 form, strings as dictionary ordinals,
// IP addresses as 128-bit numbers) and scans the column with a RangeDocSet; every match
// scores the boost.
//
// Thread safety: the weight is immutable and may be used by several threads at once.
#pragma once

#include <optional>

#include "text_engine/columnar/columnar/column_type.h"
#include "text_engine/common/bounds.h"
#include "text_engine/core/query/weight.h"
#include "text_engine/core/schema/term.h"

namespace brennox::query {

class FastFieldRangeWeight final : public Weight {
 public:
  FastFieldRangeWeight(schema::Field field, common::BoundsRange<schema::Term> bounds)
      : field_(field), bounds_(std::move(bounds)) {}

  // An AllScorer without bounds; an EmptyScorer when the segment has no such column or the
  // range is empty; else a ConstScorer over a RangeDocSet. InvalidArgument for a bound the
  // field's column cannot compare with: "Expected term with u64, i64, f64 or date, but got {}"
  // (numeric, date and bool fields), "Expected ip address", "unsupported value bytes type in
  // json term value_bytes Json", and JSON bounds of two kinds (a number and a date, say).
  Result<BoxedScorer> scorer(const index::SegmentReader& reader, float boost) const override;
  // "Const" with the score of boost 1.0, or "Document #({}) does not match".
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;

  schema::Field field() const { return field_; }
  const common::BoundsRange<schema::Term>& bounds() const { return bounds_; }

 private:
  schema::Field field_;
  common::BoundsRange<schema::Term> bounds_;
};

namespace fast_range {

// A bound over a column's order-keeping u64 codes, or none when the bound matches nothing.
using U64Bound = common::Bound<uint64_t>;
enum class Side : uint8_t { kLower, kUpper };

// A JSON number bound of type `from` (U64, I64 or F64; `code` its order-keeping u64 form)
// converted to the form of a column of type `to` (I64, U64 or F64): integers across the signed and
// unsigned ranges exactly where they fit, integers to the nearest f64, and f64 to integers
// rounding inwards (up for lower bounds, down for upper bounds); a bound beyond the column
// type's range becomes unbounded or matches nothing. NaN matches nothing on an integer column.
std::optional<U64Bound> convert_json_number(Side side, U64Bound::Kind kind, schema::Type from,
                                            uint64_t code, columnar::ColumnType to);

}  // namespace fast_range

}  // namespace brennox::query
