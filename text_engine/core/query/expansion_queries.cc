/*
 * Turns queries that stand for many dictionary terms into weights that walk the term dictionary or
 * a column. A range query chooses between the column and the inverted index from the schema entry
 * and the type of one of its bounds. A fuzzy query compiles its term into a Levenshtein automaton,
 * and a term set compiles the values of each field into a key set that is run as an automaton too.
 * Input that cannot be served comes back as an error from weight(), not from the constructors.
 */
#include "text_engine/core/query/expansion_queries.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/binary.h"
#include "text_engine/common/debug.h"
#include "text_engine/core/query/automaton_weight.h"
#include "text_engine/core/query/boolean_query.h"
#include "text_engine/core/query/fast_field_range_weight.h"

namespace brennox::query {

namespace {

// A term that has no debug string prints as a placeholder, so fmt() has no failure path.
std::string term_text(const schema::Term& t) { return t.debug_string().value_or("Term(?)"); }

BrennoxError invalid(std::string text) { return BrennoxError::invalid_argument(std::move(text)); }

}  // namespace

// ---- RangeQuery

std::string RangeQuery::fmt() const {
  return "RangeQuery { bounds: " + bounds_.debug_string(term_text) + " }";
}

Result<std::unique_ptr<Weight>> RangeQuery::weight(EnableScoring enable_scoring) const {
  // Field and type are read from a single bound, the lower one if it is set and the upper one
  // otherwise. Both bounds therefore have to belong to the same field.
  const schema::Term* reference = nullptr;
  if (!bounds_.lower_bound.is_unbounded()) {
    reference = &bounds_.lower_bound.value;
  } else if (!bounds_.upper_bound.is_unbounded()) {
    reference = &bounds_.upper_bound.value;
  } else {
    return kovadb::unexpected(invalid("At least one bound must be set"));
  }
  const schema::Field field = reference->field();
  const schema::FieldEntry& entry = enable_scoring.schema().get_field_entry(field);
  const bool json = entry.field_type().kind() == schema::FieldTypeKind::kJsonObject;
  // Bytes and facet bounds fall through to the inverted index even when the field is fast. The
  // JSON test comes after this block, so a fast JSON field is refused only if its bound has one of
  // these two types.
  if (entry.is_fast()) {
    schema::Type type = reference->typ();  // asserts a valid type code
    if (type != schema::Type::kBytes && type != schema::Type::kFacet) {
      return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(field, bounds_));
    }
  }
  if (json) {
    return kovadb::unexpected(
        invalid("RangeQuery on JSON is only supported for fast fields currently"));
  }
  return std::unique_ptr<Weight>(
      std::make_unique<InvertedIndexRangeWeight>(field, bounds_, std::nullopt));
}

// ---- FuzzyTermQuery

std::string FuzzyTermQuery::fmt() const {
  return fmt::format(
      "FuzzyTermQuery {{ term: {}, distance: {}, transposition_cost_one: {}, prefix: {} }}",
      term_text(term_), distance_, transposition_cost_one_, prefix_);
}

Result<std::unique_ptr<Weight>> FuzzyTermQuery::weight(EnableScoring) const {
  constexpr uint8_t kLimit = 3;
  // Checked before a builder is requested, so levenshtein_builder() sees only distances 0, 1 and
  // 2.
  if (distance_ >= kLimit) {
    return kovadb::unexpected(invalid(
        fmt::format("Levenshtein distance of {} is not allowed. Choose a value less than {}",
                    distance_, kLimit)));
  }
  const LevenshteinAutomatonBuilder& builder =
      levenshtein_builder(distance_, transposition_cost_one_);
  const std::string_view value = term_.serialized_value_bytes();
  std::optional<std::string> json_path_prefix;
  switch (term_.typ()) {
    case schema::Type::kStr:
      if (!common::is_valid_utf8(common::as_bytes(value))) {
        return kovadb::unexpected(invalid("The fuzzy term query requires a string term."));
      }
      break;
    case schema::Type::kJson: {
      // A JSON value is laid out as path, zero byte, type code, text. For path "a" and text
      // "kitten" the zero byte is at 1, the type is read from offset 2, and the prefix kept is the
      // two bytes "a" and zero. The check guarantees that there is a type code to read.
      const size_t end = value.find('\0');
      if (end != std::string_view::npos) {
        KOVA_CHECK(end + 1 < value.size(), "The term has an invalid type code");
        schema::Type type = schema::ValueBytes(value.substr(end + 1)).typ();
        if (type != schema::Type::kStr) {
          return kovadb::unexpected(invalid(fmt::format(
              "The fuzzy term query requires a string path type for a json term. Found {}",
              schema::debug_name(type))));
        }
        json_path_prefix = std::string(value.substr(0, end + 1));
      }
      if (!common::is_valid_utf8(common::as_bytes(value))) {
        return kovadb::unexpected(
            invalid("Failed to convert json term value bytes to utf8 string."));
      }
      break;
    }
    default:
      return kovadb::unexpected(invalid("The fuzzy term query requires a string term."));
  }
  // The prefix automaton also accepts terms that go on after the match, so "knit" at distance 0
  // finds "knitting"; the plain one has to match to the end of the term.
  auto dfa = std::make_shared<const DfaWrapper>(prefix_ ? builder.build_prefix_dfa(value)
                                                        : builder.build_dfa(value));
  return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight<DfaWrapper>>(
      term_.field(), std::move(dfa), std::move(json_path_prefix)));
}

// ---- TermSetQuery

TermSetQuery::TermSetQuery(std::vector<schema::Term> terms) {
  // The field is read before the term is moved into the list, since std::move by itself moves
  // nothing.
  for (schema::Term& t : terms) terms_map_[t.field()].push_back(std::move(t));
  for (auto& [field, list] : terms_map_) {
    // Sorting must come first because std::unique drops only neighbouring duplicates. weight()
    // later passes the keys on in this order.
    std::sort(list.begin(), list.end(), [](const schema::Term& a, const schema::Term& b) {
      return a.as_slice() < b.as_slice();
    });
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::fmt() const {
  std::string out = "TermSetQuery { terms_map: {";
  bool first_field = true;
  // The map is unordered, so with several fields their order in the text is unspecified.
  for (const auto& [field, list] : terms_map_) {
    if (!first_field) out += ", ";
    first_field = false;
    out += field.debug_string() + ": [";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ", ";
      out += term_text(list[i]);
    }
    out += "]";
  }
  return out + "} }";
}

Result<std::unique_ptr<Weight>> TermSetQuery::weight(EnableScoring enable_scoring) const {
  using SetWeight = BooleanWeight<DoNothingCombiner>;
  std::vector<SetWeight::WeightClause> clauses;
  for (const auto& [field, list] : terms_map_) {
    const schema::FieldEntry& entry = enable_scoring.schema().get_field_entry(field);
    // One field that is not indexed fails the whole query, even if the other fields could be
    // searched.
    if (!entry.is_indexed()) {
      return kovadb::unexpected(BrennoxError::schema_error(
          fmt::format("Field {} is not indexed.", common::debug_str(entry.name()))));
    }
    std::vector<std::string> keys;
    keys.reserve(list.size());
    // Only the value bytes become keys; the field is passed to the clause's weight separately.
    for (const schema::Term& t : list) keys.emplace_back(t.serialized_value_bytes());
    KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const fst::Fst> map, build_key_set(keys));
    clauses.emplace_back(Occur::kShould,
                         std::make_unique<AutomatonWeight<SetDfaWrapper>>(
                             field, std::make_shared<const SetDfaWrapper>(std::move(map))));
  }
  // An empty term set arrives here without clauses and still gives a valid weight, one that
  // matches no document.
  return std::unique_ptr<Weight>(std::make_unique<SetWeight>(std::move(clauses), 1, false));
}

// The flag tells the visitor that positions are not needed. Duplicates were removed in the
// constructor, so a repeated term is visited once.
void TermSetQuery::query_terms(TermVisitor visitor) const {
  for (const auto& [field, list] : terms_map_) {
    for (const schema::Term& t : list) visitor(t, false);
  }
}

}  // namespace brennox::query
