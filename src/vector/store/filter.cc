/*
 * Decides which records a filter tree selects, in two ways that share the same tree. matches()
 * tests one JSON value by dispatching on the kind to a small function, with And and Or recursing
 * into their children. evaluate_bitmap() instead combines slot sets from the metadata index, and
 * an absent result, unlike an empty set, means that the index cannot answer and the caller has to
 * test records. The two differ on numeric equality, which the index decides by double value; two
 * predicates walk the leaves to tell callers when that matters.
 */
#include "src/vector/store/filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/common/check.h"
#include "src/kova/metadata.h"

namespace kovadb::store {
namespace {

using nlohmann::json;
using Kind = MetadataFilter::Kind;

// The same whole number may be stored under either type: nlohmann's parser makes a non-negative
// integer unsigned, while json(1) built from an int is signed.
bool is_integer(const json& v) {
  return v.type() == json::value_t::number_integer || v.type() == json::value_t::number_unsigned;
}

// A number as f64; an integer goes to the nearest double.
std::optional<double> as_double(const json& v) {
  // Above 2^53 neighbouring integers can share a double: 9007199254740993 becomes
  // 9007199254740992.0, so a Gt with the latter as its bound rejects it.
  switch (v.type()) {
    case json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case json::value_t::number_float:
      return v.get<double>();
    // Booleans and digit strings end here too, so true is not 1 and "12345" satisfies no range.
    default:
      return std::nullopt;
  }
}

bool integers_equal(const json& a, const json& b) {
  bool a_signed = a.type() == json::value_t::number_integer;
  bool b_signed = b.type() == json::value_t::number_integer;
  if (a_signed && b_signed) return a.get<int64_t>() == b.get<int64_t>();
  if (!a_signed && !b_signed) return a.get<uint64_t>() == b.get<uint64_t>();
  int64_t s = a_signed ? a.get<int64_t>() : b.get<int64_t>();
  uint64_t u = a_signed ? b.get<uint64_t>() : a.get<uint64_t>();
  // The sign test has to come first: -1 cast to uint64_t is 18446744073709551615 and would
  // otherwise equal that unsigned value.
  return s >= 0 && static_cast<uint64_t>(s) == u;
}

// The member of an object named `field`, or nullptr (also for metadata that is no object).
const json* member(const json& metadata, const std::string& field) {
  if (!metadata.is_object()) return nullptr;
  auto it = metadata.find(field);
  // The pointer refers into `metadata` and holds only while that value is alive and unchanged.
  return it == metadata.end() ? nullptr : &*it;
}

// ----- per-record tests, one per kind, dispatched through kMatchers -----

bool match_eq(const MetadataFilter& f, const json& md) {
  const json* v = member(md, f.field());
  return v != nullptr && json_equal(*v, f.values().front());
}

bool match_ne(const MetadataFilter& f, const json& md) {
  const json* v = member(md, f.field());
  // The exact negation of match_eq, so a record lacking the field satisfies Ne.
  return v == nullptr || !json_equal(*v, f.values().front());
}

// The record's value is the first argument of `cmp` and the bound the second. A missing or
// non-numeric field fails whatever the comparison, so Lt is not the negation of Gte.
template <typename Compare>
bool match_range(const MetadataFilter& f, const json& md, Compare cmp) {
  const json* v = member(md, f.field());
  if (v == nullptr) return false;
  auto d = as_double(*v);
  return d.has_value() && cmp(*d, f.bound());  // comparisons with NaN are false
}

bool match_gte(const MetadataFilter& f, const json& md) {
  return match_range(f, md, [](double v, double b) { return v >= b; });
}
bool match_lt(const MetadataFilter& f, const json& md) {
  return match_range(f, md, [](double v, double b) { return v < b; });
}
bool match_gt(const MetadataFilter& f, const json& md) {
  return match_range(f, md, [](double v, double b) { return v > b; });
}
bool match_lte(const MetadataFilter& f, const json& md) {
  return match_range(f, md, [](double v, double b) { return v <= b; });
}

bool match_in(const MetadataFilter& f, const json& md) {
  const json* v = member(md, f.field());
  if (v == nullptr) return false;
  for (const json& candidate : f.values()) {
    if (json_equal(*v, candidate)) return true;
  }
  return false;
}

bool match_contains(const MetadataFilter& f, const json& md) {
  const json* v = member(md, f.field());
  // The type test guards get_ref, which throws when the value is not a string.
  if (v == nullptr || !v->is_string()) return false;
  // The search is by bytes and case-sensitive. An empty substring is found at position 0, so it
  // selects records whose field is a string of any content.
  return std::string_view(v->get_ref<const std::string&>()).find(f.substring()) !=
         std::string_view::npos;
}

bool match_and(const MetadataFilter& f, const json& md) {
  for (const MetadataFilter& c : f.children()) {
    if (!c.matches(md)) return false;
  }
  // With no children And holds for any record, while Or below holds for none.
  return true;
}

bool match_or(const MetadataFilter& f, const json& md) {
  for (const MetadataFilter& c : f.children()) {
    if (c.matches(md)) return true;
  }
  return false;
}

using Matcher = bool (*)(const MetadataFilter&, const json&);
// Indexed by Kind.
constexpr std::array<Matcher, 10> kMatchers = {
    match_eq,  match_ne, match_gte,      match_lt,  match_gt,
    match_lte, match_in, match_contains, match_and, match_or,
};

// ----- index evaluation -----

// Eq of one field and value through the index.
std::optional<SlotSet> eq_bitmap(const kova::MetadataIndex& index, kova::MetadataOf records,
                                 const std::string& field, const json& value) {
  const kova::FieldIndex* f = index.get(field);
  if (f == nullptr) return std::nullopt;
  if (value.is_boolean()) {
    const kova::BooleanField* b = f->boolean();
    if (b == nullptr) return std::nullopt;
    return value.get<bool>() ? b->true_bitmap() : b->false_bitmap();
  }
  if (value.is_number()) {
    const kova::NumericField* n = f->numeric();
    // Absent, not empty: without common values the numeric field gives no equality answer, and an
    // empty set would claim that no record matches.
    if (n == nullptr || n->common_value_count() == 0) return std::nullopt;
    // The conversion drops the difference between integer and float: 1 and 1.0 give the same key,
    // so Eq on either selects the slots of both, whereas matches() keeps them apart.
    auto key = kova::NumericField::common_key(*as_double(value));
    if (!key.has_value()) return std::nullopt;
    return n->find_common(*key);
  }
  if (value.is_string()) {
    const kova::KeywordField* k = f->keyword();
    if (k == nullptr) return std::nullopt;
    return k->find(value.get_ref<const std::string&>(), records);
  }
  // Null, arrays and objects are not answered by the index.
  return std::nullopt;
}

bool is_range(Kind kind) {
  return kind == Kind::kGte || kind == Kind::kGt || kind == Kind::kLt || kind == Kind::kLte;
}

// The values a range leaf selects.
kova::NumericField::Range range_of(const MetadataFilter& f) {
  switch (f.kind()) {
    case Kind::kGte:
      return {.low = f.bound()};
    case Kind::kGt:
      return {.low = f.bound(), .low_closed = false};
    case Kind::kLt:
      return {.high = f.bound(), .high_closed = false};
    // Stands for kLte. Callers check the kind first, since another kind would be read here as a
    // closed upper bound.
    default:
      return {.high = f.bound()};
  }
}

// The slots of a numeric field's values in `range`; absent when the field is not numeric.
std::optional<SlotSet> range_bitmap(const kova::MetadataIndex& index, const std::string& field,
                                    const kova::NumericField::Range& range) {
  const kova::FieldIndex* f = index.get(field);
  const kova::NumericField* n = f != nullptr ? f->numeric() : nullptr;
  if (n == nullptr) return std::nullopt;
  return n->slots_in(range);
}

// Whether `leaf` holds for every leaf of `f`: the filters below And and Or that are neither.
template <typename Leaf>
bool every_leaf(const MetadataFilter& f, const Leaf& leaf) {
  // A node without children counts as true, because all_of over an empty range is true.
  if (f.kind() != Kind::kAnd && f.kind() != Kind::kOr) return leaf(f);
  return std::all_of(f.children().begin(), f.children().end(),
                     [&leaf](const MetadataFilter& c) { return every_leaf(c, leaf); });
}

}  // namespace

bool json_equal(const json& a, const json& b) {
  // Has to precede the type comparison, which would call signed 1 and unsigned 1 different.
  if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
  // From here both sides have one type, so the reads of `b` below fit it. Integer 1 against float
  // 1.0 ends here as unequal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case json::value_t::array: {
      // Keeps b[i] within bounds in the loop below.
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        // Recursing, rather than using nlohmann's ==, keeps [1, 2] different from [1.0, 2].
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      // Keys are unique within an object, so equal sizes plus finding each key of `a` in `b` rule
      // out extra keys in `b`.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case json::value_t::binary:
      return a.get_binary() == b.get_binary();
    default:
      return false;
  }
}

MetadataFilter::MetadataFilter(Kind kind) : kind_(kind) {}
// The special members are defaulted here because the header only forward-declares json, and
// destroying or copying a vector of it needs the complete type.
MetadataFilter::~MetadataFilter() = default;
MetadataFilter::MetadataFilter(const MetadataFilter& other) = default;
MetadataFilter& MetadataFilter::operator=(const MetadataFilter& other) = default;
MetadataFilter::MetadataFilter(MetadataFilter&& other) noexcept = default;
MetadataFilter& MetadataFilter::operator=(MetadataFilter&& other) noexcept = default;

MetadataFilter MetadataFilter::eq(std::string field, json value) {
  MetadataFilter f(Kind::kEq);
  f.field_ = std::move(field);
  // Exactly one value is stored; match_eq, value() and evaluate_bitmap() take front() without
  // testing for an empty vector.
  f.values_.push_back(std::move(value));
  return f;
}

MetadataFilter MetadataFilter::ne(std::string field, json value) {
  MetadataFilter f(Kind::kNe);
  f.field_ = std::move(field);
  f.values_.push_back(std::move(value));
  return f;
}

MetadataFilter MetadataFilter::gte(std::string field, double bound) {
  MetadataFilter f(Kind::kGte);
  f.field_ = std::move(field);
  f.bound_ = bound;
  return f;
}

MetadataFilter MetadataFilter::lt(std::string field, double bound) {
  MetadataFilter f(Kind::kLt);
  f.field_ = std::move(field);
  f.bound_ = bound;
  return f;
}

MetadataFilter MetadataFilter::gt(std::string field, double bound) {
  MetadataFilter f(Kind::kGt);
  f.field_ = std::move(field);
  f.bound_ = bound;
  return f;
}

MetadataFilter MetadataFilter::lte(std::string field, double bound) {
  MetadataFilter f(Kind::kLte);
  f.field_ = std::move(field);
  f.bound_ = bound;
  return f;
}

MetadataFilter MetadataFilter::in(std::string field, std::vector<json> values) {
  MetadataFilter f(Kind::kIn);
  f.field_ = std::move(field);
  f.values_ = std::move(values);
  return f;
}

MetadataFilter MetadataFilter::contains(std::string field, std::string substring) {
  MetadataFilter f(Kind::kContains);
  f.field_ = std::move(field);
  f.substring_ = std::move(substring);
  return f;
}

MetadataFilter MetadataFilter::and_(std::vector<MetadataFilter> children) {
  MetadataFilter f(Kind::kAnd);
  f.children_ = std::move(children);
  return f;
}

MetadataFilter MetadataFilter::or_(std::vector<MetadataFilter> children) {
  MetadataFilter f(Kind::kOr);
  f.children_ = std::move(children);
  return f;
}

const json& MetadataFilter::value() const {
  // Guards front(), which is undefined on the empty vector that range, Contains, And and Or
  // filters carry.
  KOVA_CHECK(kind_ == Kind::kEq || kind_ == Kind::kNe, "MetadataFilter::value() on a non-Eq/Ne");
  return values_.front();
}

bool MetadataFilter::matches(const json& metadata) const {
  // The enumerator is the array index, so kMatchers has to list its functions in the numeric order
  // of Kind, and a new kind needs an entry there.
  return kMatchers[static_cast<size_t>(kind_)](*this, metadata);
}

bool MetadataFilter::bitmap_agrees_with_matches() const {
  // Ne needs no exclusion although it may test a number, since evaluate_bitmap() gives no result
  // for it. Range leaves compare doubles in both evaluations.
  return every_leaf(*this, [](const MetadataFilter& f) {
    return (f.kind() != Kind::kEq && f.kind() != Kind::kIn) ||
           std::none_of(f.values().begin(), f.values().end(),
                        [](const json& v) { return v.is_number(); });
  });
}

bool MetadataFilter::search_takes_index_equality() const {
  return every_leaf(*this, [](const MetadataFilter& f) {
    return f.kind() != Kind::kLt && f.kind() != Kind::kGt;
  });
}

std::optional<SlotSet> MetadataFilter::evaluate_bitmap(const kova::MetadataIndex& index,
                                                       kova::MetadataOf records) const {
  switch (kind_) {
    case Kind::kEq:
      return eq_bitmap(index, records, field_, values_.front());
    case Kind::kNe:
    case Kind::kContains:
      return std::nullopt;
    case Kind::kGte:
    case Kind::kGt:
    case Kind::kLt:
    case Kind::kLte:
      return range_bitmap(index, field_, range_of(*this));
    case Kind::kIn: {
      SlotSet out;
      for (const json& v : values_) {
        auto slots = eq_bitmap(index, records, field_, v);
        // One unanswered value voids the whole list, because a union without it could miss
        // matching slots.
        if (!slots.has_value()) return std::nullopt;
        out |= *slots;
      }
      return out;
    }
    case Kind::kAnd: {
      // An empty And selects every record, a set this evaluation does not build from the index.
      if (children_.empty()) return std::nullopt;
      // The ranges on one field are met by one scan of its entries, over their intersection.
      std::vector<std::pair<const std::string*, kova::NumericField::Range>> ranges;
      // Stays absent until the first set arrives; starting from an empty set would make each later
      // intersection empty.
      std::optional<SlotSet> out;
      auto meet = [&out](SlotSet slots) {
        if (out.has_value()) {
          *out &= slots;
        } else {
          out = std::move(slots);
        }
      };
      for (const MetadataFilter& c : children_) {
        // Only direct children are merged; a nested And gathers its own ranges. Gte 1, Lt 3 and Gt
        // 1 on one field become the open interval from 1 to 3 and cost one scan.
        if (is_range(c.kind_)) {
          auto same = std::find_if(ranges.begin(), ranges.end(),
                                   [&c](const auto& r) { return *r.first == c.field_; });
          if (same != ranges.end()) {
            same->second = same->second.intersect(range_of(c));
          } else {
            // The stored pointer refers to a string owned by children_, so it outlives this
            // vector.
            ranges.emplace_back(&c.field_, range_of(c));
          }
          continue;
        }
        auto slots = c.evaluate_bitmap(index, records);
        // Leaving out the unanswered child would return too many slots, so the whole And is given
        // up.
        if (!slots.has_value()) return std::nullopt;
        meet(std::move(*slots));
      }
      for (const auto& [field, range] : ranges) {
        auto slots = range_bitmap(index, *field, range);
        if (!slots.has_value()) return std::nullopt;
        meet(std::move(*slots));
      }
      // Present here: there is at least one child, and it has either met `out` directly or left a
      // range that did.
      return out;
    }
    case Kind::kOr: {
      // Without children this stays a present, empty set, in agreement with match_or.
      SlotSet out;
      for (const MetadataFilter& c : children_) {
        auto slots = c.evaluate_bitmap(index, records);
        if (!slots.has_value()) return std::nullopt;
        out |= *slots;
      }
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace kovadb::store
