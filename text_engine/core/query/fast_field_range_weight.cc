/*
 * Builds the scorer that finds the documents of one segment whose column value lies in a range.
 * FastFieldRangeWeight::scorer picks a path by field type, and each path maps the term bounds into
 * the column's own order. Numbers, dates and strings meet in search_on_u64_ff, which makes both
 * ends inclusive and hands them to a RangeDocSet; IP addresses do the same in 128 bits. Unusable
 * bounds come back as an error, a term of the wrong type stops by exception, and a missing column
 * or an empty range gives an EmptyScorer.
 */
#include "text_engine/core/query/fast_field_range_weight.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/core/fastfield/fast_field_readers.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/range_docset.h"

namespace brennox::query {

namespace {

using columnar::ColumnType;
using fast_range::Side;
using fast_range::U64Bound;
using schema::Term;
using schema::Type;
using TermBound = common::Bound<Term>;
using Kind = U64Bound::Kind;
using u128 = columnar::u128;

// Ends the path in the bytes of a JSON term. The first such byte counts, so a later zero byte
// inside the value does no harm.
constexpr char kEndOfPath = '\0';

BrennoxError invalid(std::string text) { return BrennoxError::invalid_argument(std::move(text)); }

// The fallback text lets an error message be built even for a term that cannot be printed.
std::string term_text(const Term& t) { return t.debug_string().value_or("Term(?)"); }

// The kind of `b` around another value.
template <typename To, typename From>
common::Bound<To> rebound(const common::Bound<From>& b, To value) {
  // An unbounded input drops `value`, so callers may pass an empty one for that side.
  if (b.is_unbounded()) return common::Bound<To>::unbounded();
  // The cast carries the kind over by its number, which holds as long as Bound numbers its kinds
  // alike for every value type.
  return common::Bound<To>{static_cast<typename common::Bound<To>::Kind>(b.kind), std::move(value)};
}

template <typename From>
Kind kind_of(const common::Bound<From>& b) {
  return static_cast<Kind>(b.kind);
}

// For broken invariants: this throws, whereas invalid() makes an error that travels back in a
// Result.
[[noreturn]] void stop(const std::string& message) { kovadb::throw_assertion_failure(message); }

BoxedScorer empty_scorer() { return std::make_unique<EmptyScorer>(); }

// The term type code of a field's values.
Type value_type_of(schema::FieldTypeKind kind) {
  using K = schema::FieldTypeKind;
  // There is no default label, so a compiler that checks enum switches can report a field kind
  // without a case.
  switch (kind) {
    case K::kStr:
      return Type::kStr;
    case K::kU64:
      return Type::kU64;
    case K::kI64:
      return Type::kI64;
    case K::kF64:
      return Type::kF64;
    case K::kBool:
      return Type::kBool;
    case K::kDate:
      return Type::kDate;
    case K::kFacet:
      return Type::kFacet;
    case K::kBytes:
      return Type::kBytes;
    case K::kJsonObject:
      return Type::kJson;
    case K::kIpAddr:
      return Type::kIpAddr;
  }
  return Type::kBytes;
}

// The first byte is the highest, so comparing the numbers gives the same order as comparing the
// bytes; 00 00 00 00 00 00 01 02 reads as 258. A shorter input yields a smaller number without any
// error, so the callers check for 8 bytes first.
uint64_t read_u64_be(std::string_view bytes) {
  uint64_t v = 0;
  // Without the cast, a byte above 0x7F could be sign-extended and overwrite the higher bits with
  // ones.
  for (char c : bytes.substr(0, 8)) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// Bool is not among them, which is why numeric_bound refuses a bool term although scorer() sends
// bool fields there.
bool is_number_type(Type t) { return t == Type::kU64 || t == Type::kI64 || t == Type::kF64; }

// The JSON value of a JSON term: its type code and bytes after the end-of-path byte.
std::string_view json_value_bytes(const Term& term) {
  const std::string_view bytes = term.serialized_value_bytes();
  const size_t end_of_path = bytes.find(kEndOfPath);
  // At least one byte must follow the separator, because json_value_type reads value[0] without a
  // length check.
  KOVA_CHECK(end_of_path != std::string_view::npos && end_of_path + 1 < bytes.size(),
             "expected json type in term");
  return bytes.substr(end_of_path + 1);
}

Type json_value_type(std::string_view value) {
  std::optional<Type> t = schema::type_from_code(static_cast<uint8_t>(value[0]));
  KOVA_CHECK(t.has_value(), "The term has an invalid type code");
  return *t;
}

// The column name of the range's field. The JSON path of a term joins its keys with 0x01 and
// keeps dots inside keys as they are; the field readers split a path at dots and read a
// backslash as an escape, so dots and backslashes are escaped on the way.
std::string column_name(const schema::FieldEntry& entry, const Term& reference) {
  std::string name = entry.name();
  if (reference.typ() != Type::kJson) return name;
  const std::string_view bytes = reference.serialized_value_bytes();
  const size_t end_of_path = bytes.find(kEndOfPath);
  // A JSON term without a separator gets the bare field name here; json_value_bytes raises the
  // failure later in scorer().
  if (end_of_path == std::string_view::npos) return name;
  name += '.';
  // For field `j` and a key `a.b` this gives `j.a\.b`, which the readers split into `j` and `a.b`.
  // Without the backslash they would look for `b` inside `a`.
  for (char c : bytes.substr(0, end_of_path)) {
    if (c == '.' || c == '\\') name += '\\';
    name += c;
  }
  return name;
}

// Both ends are included. The doc set takes over the column, so callers read what they need from
// it before moving it in.
BoxedScorer u64_range_scorer(columnar::Column<uint64_t> column, uint64_t start, uint64_t end,
                             float boost) {
  return std::make_unique<ConstScorer<RangeDocSet<uint64_t>>>(
      RangeDocSet<uint64_t>({start, end}, std::move(column)), boost);
}

// The scan of a column of order-keeping u64 codes between two bounds over those codes.
BoxedScorer search_on_u64_ff(columnar::Column<uint64_t> column, float boost, const U64Bound& lower,
                             const U64Bound& upper) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t min = column.min_value();
  const uint64_t max = column.max_value();
  // Excluded bounds become included ones by a step of one, which is exact because the codes are
  // integers. Excluded 1 and excluded 10 give 2 to 9; 5 excluded on both sides gives 6 to 4, which
  // is empty.
  uint64_t start = min;
  if (lower.kind == Kind::kIncluded) {
    start = lower.value;
  } else if (lower.kind == Kind::kExcluded) {
    // No code is larger than kMax, and adding one would wrap to 0 and turn an empty range into a
    // full one.
    if (lower.value == kMax) return empty_scorer();
    start = lower.value + 1;
  }
  // A start below the column's values moves up to the smallest one: with values 5 to 90, a lower
  // bound of 0 scans from 5.
  start = std::max(start, min);
  uint64_t end = max;  // an included end above the maximum stays as it is
  if (upper.kind == Kind::kIncluded) {
    end = upper.value;
  } else if (upper.kind == Kind::kExcluded) {
    // The mirror case: nothing lies below 0, and subtracting one would wrap to the largest code
    // and let every value in.
    if (upper.value == 0) return empty_scorer();
    end = upper.value - 1;
  }
  // A range outside the column's values costs no scan.
  if (start > end || start > max || end < min) return empty_scorer();
  return u64_range_scorer(std::move(column), start, end, boost);
}

constexpr std::array<ColumnType, 4> kNumericFieldColumns = {
    ColumnType::kU64, ColumnType::kI64, ColumnType::kF64, ColumnType::kDateTime};
// Looked up when the bounds on a JSON path are numbers. Dates have a separate list, so a date
// range on a path that holds only numbers finds no column instead of comparing codes of different
// meaning.
constexpr std::array<ColumnType, 3> kJsonNumberColumns = {ColumnType::kF64, ColumnType::kI64,
                                                          ColumnType::kU64};
constexpr std::array<ColumnType, 1> kDateColumns = {ColumnType::kDateTime};

// The 8 value bytes of a number or date term, read big-endian.
Result<U64Bound> numeric_bound(const TermBound& bound) {
  if (bound.is_unbounded()) return U64Bound::unbounded();
  const Term& t = bound.value;
  // Each bound is checked by its own type byte, since scorer() compares only one of the two with
  // the field's type.
  const std::optional<Type> type =
      schema::type_from_code(static_cast<uint8_t>(t.value().as_bytes()[0]));
  const std::string_view bytes = t.serialized_value_bytes();
  // The width test keeps a short payload, such as the 3 bytes "abc" under a u64 type code, away
  // from read_u64_be.
  if (!type || !(is_number_type(*type) || *type == Type::kDate) || bytes.size() != 8) {
    return kovadb::unexpected(
        invalid("Expected term with u64, i64, f64 or date, but got " + term_text(t)));
  }
  return rebound(bound, read_u64_be(bytes));
}

// A bound over the ordinals of a dictionary column.
U64Bound ord_bound(const sstable::OrdBound& b) { return rebound(b, b.value); }

sstable::KeyBound key_bound(const common::Bound<std::string_view>& b) {
  return rebound(b, std::vector<uint8_t>(b.value.begin(), b.value.end()));
}

// Strings through the ordinals of the sorted dictionary of the column's distinct values.
Result<BoxedScorer> search_on_str(const fastfield::FastFieldReaders& fast, const std::string& name,
                                  const common::Bound<std::string_view>& lower,
                                  const common::Bound<std::string_view>& upper, float boost) {
  KOVA_ASSIGN_OR_RETURN(std::optional<columnar::BytesColumn> column, fast.str(name));
  if (!column) return empty_scorer();
  // From here on only ordinals are compared. They follow the order of the keys, so a bound that is
  // not a key itself still has a place: among the keys a to f, excluded "bb" covers the same
  // strings as included "c".
  KOVA_ASSIGN_OR_RETURN(
      auto ords, column->dictionary().term_bounds_to_ord(key_bound(lower), key_bound(upper)));
  // This has to follow the dictionary lookup, because into_ords() consumes the column through
  // which the dictionary is reached.
  return search_on_u64_ff(std::move(*column).into_ords(), boost, ord_bound(ords.first),
                          ord_bound(ords.second));
}

// ---- IP addresses

Result<std::optional<u128>> ip_bound_value(const TermBound& bound) {
  // An empty optional means no bound. The kind is not returned, so search_on_ip reads it from the
  // original bound.
  if (bound.is_unbounded()) return std::optional<u128>();
  const Term& t = bound.value;
  const std::string_view bytes = t.serialized_value_bytes();
  if (t.value().as_bytes()[0] != static_cast<char>(Type::kIpAddr) || bytes.size() != 16) {
    return kovadb::unexpected(invalid("Expected ip address"));
  }
  u128 v = 0;
  // Reads the 16 bytes with the first one highest, so numeric order is the byte order of the
  // addresses.
  for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
  return std::optional<u128>(v);
}

// Both bounds are checked before the column is looked up, so a wrong bound is an error even in a
// segment that lacks the column.
Result<BoxedScorer> search_on_ip(const fastfield::FastFieldReaders& fast, const std::string& name,
                                 const common::BoundsRange<Term>& bounds, float boost) {
  using Ip = columnar::MonotonicallyMappableToU128<columnar::Ipv6Addr>;
  KOVA_ASSIGN_OR_RETURN(std::optional<u128> lower, ip_bound_value(bounds.lower_bound));
  KOVA_ASSIGN_OR_RETURN(std::optional<u128> upper, ip_bound_value(bounds.upper_bound));
  KOVA_ASSIGN_OR_RETURN(auto handle, fast.dynamic_column_handle(name, ColumnType::kIpAddr));
  if (!handle) return empty_scorer();
  KOVA_ASSIGN_OR_RETURN(columnar::DynamicColumn opened, handle->open());
  // The pointer refers into `opened`, which dies with this call, so it must not be kept beyond it.
  const auto* column = opened.get_if<columnar::Column<columnar::Ipv6Addr>>();
  if (column == nullptr) return empty_scorer();

  constexpr u128 kAllOnes = ~u128{0};
  u128 start = Ip::to_u128(column->min_value());
  if (lower) {
    if (kind_of(bounds.lower_bound) == Kind::kExcluded) {
      // As in search_on_u64_ff, a step past either end of the number range would wrap around and
      // match everything.
      if (*lower == kAllOnes) return empty_scorer();
      start = *lower + 1;
    } else {
      start = *lower;
    }
  }
  u128 end = Ip::to_u128(column->max_value());
  if (upper) {
    if (kind_of(bounds.upper_bound) == Kind::kExcluded) {
      if (*upper == 0) return empty_scorer();
      end = *upper - 1;
    } else {
      end = *upper;
    }
  }
  // Only inverted ranges are caught here. A range that lies wholly outside the column's values
  // still goes to the scan, which then finds nothing.
  if (start > end) return empty_scorer();
  BoxedScorer scorer = std::make_unique<ConstScorer<RangeDocSet<columnar::Ipv6Addr>>>(
      RangeDocSet<columnar::Ipv6Addr>({Ip::from_u128(start), Ip::from_u128(end)}, *column), boost);
  return scorer;
}

// ---- JSON fields

// The value of one JSON bound: its type and the bytes after the type code.
struct JsonBound {
  // This default makes an empty JsonBound an unbounded one, which json_bound relies on.
  Kind kind = Kind::kUnbounded;
  // Has a meaning only for a bounded side; search_on_json tests `kind` before it compares types.
  Type type = Type::kStr;
  // A view and not a copy, so it is valid only as long as the term bytes it was cut from.
  std::string_view bytes;
};

// Splits the value into its type code and its payload. json_value_bytes ensures the code is there;
// the payload may be empty.
JsonBound json_bound(const TermBound& bound) {
  if (bound.is_unbounded()) return {};
  const std::string_view value = json_value_bytes(bound.value);
  return {kind_of(bound), json_value_type(value), value.substr(1)};
}

// Types of one kind can be compared with each other. The three number types share a kind, so a
// range may run from i64 1 to f64 2.5, while bool falls under kOther and is refused.
enum class JsonKind : uint8_t { kNumber, kDate, kString, kOther };

JsonKind json_kind(Type t) {
  if (is_number_type(t)) return JsonKind::kNumber;
  if (t == Type::kDate) return JsonKind::kDate;
  if (t == Type::kStr) return JsonKind::kString;
  return JsonKind::kOther;
}

// An unbounded side passes, as its `bytes` are not read later. `term` serves the error text alone.
Result<void> check_fixed_width(const JsonBound& b, const Term& term) {
  if (b.kind == Kind::kUnbounded || b.bytes.size() == 8) return {};
  return kovadb::unexpected(
      invalid("Expected term with u64, i64, f64 or date, but got " + term_text(term)));
}

Result<BoxedScorer> search_on_json_numerical_field(const fastfield::FastFieldReaders& fast,
                                                   const std::string& name, const JsonBound& lower,
                                                   const JsonBound& upper, float boost) {
  // The column comes first because its type decides how the bounds are converted.
  KOVA_ASSIGN_OR_RETURN(auto found, fast.u64_lenient_for_type(kJsonNumberColumns, name));
  if (!found) return empty_scorer();
  auto& [column, column_type] = *found;
  if (column_type != ColumnType::kI64 && column_type != ColumnType::kU64 &&
      column_type != ColumnType::kF64) {
    stop(fmt::format("internal error: couldn't cast to numerical_type: {}",
                     columnar::debug_name(column_type)));
  }
  // An empty optional and an unbounded bound are opposites: the first lets no value through, the
  // second every value.
  auto convert = [&](Side side, const JsonBound& b) -> std::optional<U64Bound> {
    if (b.kind == Kind::kUnbounded) return U64Bound::unbounded();
    return fast_range::convert_json_number(side, b.kind, b.type, read_u64_be(b.bytes), column_type);
  };
  const std::optional<U64Bound> lo = convert(Side::kLower, lower);
  const std::optional<U64Bound> hi = convert(Side::kUpper, upper);
  // One bound that nothing satisfies empties the range, whatever the other one is.
  if (!lo || !hi) return empty_scorer();
  return search_on_u64_ff(std::move(column), boost, *lo, *hi);
}

Result<BoxedScorer> search_on_json(const fastfield::FastFieldReaders& fast, const std::string& name,
                                   const common::BoundsRange<Term>& bounds, Type reference_type,
                                   float boost) {
  const JsonBound lower = json_bound(bounds.lower_bound);
  const JsonBound upper = json_bound(bounds.upper_bound);
  const JsonKind kind = json_kind(reference_type);
  // This precedes the comparison of kinds, so a range between two bools is reported as
  // unsupported, not as mixed.
  if (kind == JsonKind::kOther) {
    return kovadb::unexpected(
        invalid(fmt::format("unsupported value bytes type in json term value_bytes {}",
                            schema::debug_name(Type::kJson))));
  }
  // Both bounds must be numbers (of any of the three types), dates or strings alike.
  for (const JsonBound* b : {&lower, &upper}) {
    // The reference type comes from one of the two bounds, so a mismatch means that both sides are
    // bounded and both types in the message are real.
    if (b->kind != Kind::kUnbounded && json_kind(b->type) != kind) {
      return kovadb::unexpected(invalid(fmt::format(
          "The bounds of a range on a JSON field must be of one kind (numbers, dates or "
          "strings), but got {} and {}",
          schema::debug_name(lower.type), schema::debug_name(upper.type))));
    }
  }
  // Strings leave before the width checks, since they may have any length. The zero in the lambda
  // is a filler: rebound() takes only the kind from it.
  if (kind == JsonKind::kString) {
    auto payload = [](const JsonBound& b) { return rebound(U64Bound{b.kind, 0}, b.bytes); };
    return search_on_str(fast, name, payload(lower), payload(upper), boost);
  }
  KOVA_TRY(check_fixed_width(lower, bounds.lower_bound.value));
  KOVA_TRY(check_fixed_width(upper, bounds.upper_bound.value));
  if (kind == JsonKind::kNumber) {
    return search_on_json_numerical_field(fast, name, lower, upper, boost);
  }
  // Only a date column is accepted, so the codes of the bounds can be compared as they are.
  KOVA_ASSIGN_OR_RETURN(auto found, fast.u64_lenient_for_type(kDateColumns, name));
  if (!found) return empty_scorer();
  auto as_u64 = [](const JsonBound& b) {
    return b.kind == Kind::kUnbounded ? U64Bound::unbounded()
                                      : U64Bound{b.kind, read_u64_be(b.bytes)};
  };
  return search_on_u64_ff(std::move(found->first), boost, as_u64(lower), as_u64(upper));
}

}  // namespace

namespace fast_range {

namespace {

// An f64 bound over an integer column of values from `below_limit` (the smallest) to below
// `above_limit` (the largest plus one); `code` gives the column's form of such an integer.
template <typename Int, typename Code>
std::optional<U64Bound> f64_to_integer_bound(Side side, Kind kind, double v, double below_limit,
                                             double above_limit, Code code) {
  // NaN compares false with both limits, so without this test it would get through to the integer
  // cast, which has no defined result for it.
  if (std::isnan(v)) return std::nullopt;
  const bool below = v < below_limit;
  // The limit is one past the largest integer because f64 holds 2^64 and 2^63 exactly but neither
  // 2^64 - 1 nor 2^63 - 1.
  const bool above = v >= above_limit;
  // Out of range means different things on each side: on a u64 column, -5.0 as a lower bound
  // admits every value and as an upper bound none.
  if (side == Side::kLower) {
    if (below) return U64Bound::unbounded();
    if (above) return std::nullopt;
  } else {
    if (above) return U64Bound::unbounded();
    if (below) return std::nullopt;
  }
  const double whole = std::trunc(v);
  // A whole number keeps its kind, so excluded 3.0 still leaves out 3.
  if (whole == v) return U64Bound{kind, code(static_cast<Int>(v))};
  // The rounded integer lies inside the range, so it is included even if the fraction was
  // excluded: lower 2.5 becomes included 3, upper 7.5 included 7. Fractions exist only below 2^53,
  // so rounding cannot leave the type's range.
  const double inward = side == Side::kLower ? std::ceil(v) : std::floor(v);
  return U64Bound::included(code(static_cast<Int>(inward)));
}

}  // namespace

std::optional<U64Bound> convert_json_number(Side side, Kind kind, Type from, uint64_t code,
                                            ColumnType to) {
  constexpr uint64_t kMaxI64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const auto keep = [kind](uint64_t c) { return std::optional<U64Bound>(U64Bound{kind, c}); };
  switch (to) {
    case ColumnType::kU64:
      if (from == Type::kU64) return keep(code);
      if (from == Type::kI64) {
        const int64_t v = schema::u64_to_i64(code);
        // A cast would turn -7 into a huge number. As a lower bound it admits every u64 value, as
        // an upper bound none.
        if (v < 0) {
          return side == Side::kLower ? std::optional<U64Bound>(U64Bound::unbounded())
                                      : std::nullopt;
        }
        return keep(static_cast<uint64_t>(v));
      }
      // Any type other than U64 and I64 is read as an f64 here, so callers must pass a number
      // type.
      return f64_to_integer_bound<uint64_t>(side, kind, schema::u64_to_f64(code), 0.0, 0x1p64,
                                            [](uint64_t v) { return v; });
    case ColumnType::kI64:
      if (from == Type::kI64) return keep(code);
      if (from == Type::kU64) {
        // Beyond 2^63 - 1 the bound is larger than every i64: it drops out as an upper bound and
        // empties the range as a lower one.
        if (code > kMaxI64) {
          return side == Side::kUpper ? std::optional<U64Bound>(U64Bound::unbounded())
                                      : std::nullopt;
        }
        return keep(schema::i64_to_u64(static_cast<int64_t>(code)));
      }
      return f64_to_integer_bound<int64_t>(side, kind, schema::u64_to_f64(code), -0x1p63, 0x1p63,
                                           [](int64_t v) { return schema::i64_to_u64(v); });
    case ColumnType::kF64:
      if (from == Type::kF64) return keep(code);
      // Integers above 2^53 may move to a neighbouring f64 while the kind stays: 2^53 + 1 becomes
      // 2^53.
      if (from == Type::kU64) return keep(schema::f64_to_u64(static_cast<double>(code)));
      return keep(schema::f64_to_u64(static_cast<double>(schema::u64_to_i64(code))));
    default:
      break;
  }
  // Each case above returns, so only the default label leads here.
  stop(
      fmt::format("internal error: couldn't cast to numerical_type: {}", columnar::debug_name(to)));
}

}  // namespace fast_range

Result<BoxedScorer> FastFieldRangeWeight::scorer(const index::SegmentReader& reader,
                                                 float boost) const {
  // This has to come first, because the code below takes its reference term from a bounded side.
  if (bounds_.lower_bound.is_unbounded() && bounds_.upper_bound.is_unbounded()) {
    return std::make_unique<AllScorer>(reader.max_doc());
  }
  // The lower bound wins if both sides are bounded. This one term supplies the type, and for JSON
  // also the path, for the whole range.
  const Term& reference =
      bounds_.lower_bound.is_unbounded() ? bounds_.upper_bound.value : bounds_.lower_bound.value;
  const schema::FieldEntry& entry = reader.schema().get_field_entry(field_);
  const schema::FieldTypeKind field_kind = entry.field_type().kind();
  const Type reference_type = reference.typ();  // stops on an invalid type code
  if (reference_type != value_type_of(field_kind)) {
    stop(fmt::format("Field is of type {}, but got term of type {}",
                     entry.field_type().debug_string(), schema::debug_name(reference_type)));
  }
  const std::string name = column_name(entry, reference);
  const fastfield::FastFieldReaders& fast = reader.fast_fields();

  using K = schema::FieldTypeKind;
  switch (field_kind) {
    case K::kU64:
    case K::kI64:
    case K::kF64:
    case K::kBool:
    case K::kDate: {
      KOVA_ASSIGN_OR_RETURN(U64Bound lower, numeric_bound(bounds_.lower_bound));
      KOVA_ASSIGN_OR_RETURN(U64Bound upper, numeric_bound(bounds_.upper_bound));
      KOVA_ASSIGN_OR_RETURN(auto found, fast.u64_lenient_for_type(kNumericFieldColumns, name));
      if (!found) return empty_scorer();
      return search_on_u64_ff(std::move(found->first), boost, lower, upper);
    }
    case K::kStr: {
      auto payload = [](const TermBound& b) {
        // The value of an unbounded side is not read; rebound() discards the empty view.
        return rebound(b, b.is_unbounded() ? std::string_view() : b.value.serialized_value_bytes());
      };
      return search_on_str(fast, name, payload(bounds_.lower_bound), payload(bounds_.upper_bound),
                           boost);
    }
    case K::kJsonObject:
      // typ() only says that the term is JSON, so the type of the value is read from behind the
      // path.
      return search_on_json(fast, name, bounds_, json_value_type(json_value_bytes(reference)),
                            boost);
    case K::kIpAddr:
      return search_on_ip(fast, name, bounds_, boost);
    case K::kFacet:
    case K::kBytes:
      break;
  }
  stop(entry.field_type().debug_string());
}

Result<Explanation> FastFieldRangeWeight::explain(const index::SegmentReader& reader,
                                                  DocId doc) const {
  KOVA_ASSIGN_OR_RETURN(BoxedScorer s, scorer(reader, 1.0f));
  // seek() stops at the first match at or after `doc`, or stays on a later first match, so any
  // other result means that `doc` does not match.
  if (s->seek(doc) != doc) return kovadb::unexpected(does_not_match(doc));
  return Explanation("Const", s->score());
}

}  // namespace brennox::query
