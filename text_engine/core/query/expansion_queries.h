// The queries that expand to dictionary terms and score every match the same: RangeQuery (terms
// between two bounds), FuzzyTermQuery (terms within a small edit distance of a text) and
// TermSetQuery (terms of a given set, over one or more fields).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "text_engine/common/bounds.h"
#include "text_engine/core/query/query.h"
#include "text_engine/core/schema/term.h"

namespace brennox::query {

class RangeQuery final : public QueryBase<RangeQuery> {
 public:
  explicit RangeQuery(common::BoundsRange<schema::Term> bounds) : bounds_(std::move(bounds)) {}

  // RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(...)), upper_bound: ... } }
  std::string fmt() const override;
  // The column range weight (FastFieldRangeWeight) for a fast field whose bounds are not bytes
  // or facets, else the inverted-index range weight; InvalidArgument "At least one bound must
  // be set" without bounds and "RangeQuery on JSON is only supported for fast fields
  // currently" for a JSON field without a usable column.
  Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const override;

  const common::BoundsRange<schema::Term>& bounds() const { return bounds_; }

 private:
  common::BoundsRange<schema::Term> bounds_;
};

class FuzzyTermQuery final : public QueryBase<FuzzyTermQuery> {
 public:
  FuzzyTermQuery(schema::Term term, uint8_t distance, bool transposition_cost_one,
                 bool prefix = false)
      : term_(std::move(term)),
        distance_(distance),
        transposition_cost_one_(transposition_cost_one),
        prefix_(prefix) {}
  static FuzzyTermQuery new_prefix(schema::Term term, uint8_t distance,
                                   bool transposition_cost_one) {
    return FuzzyTermQuery(std::move(term), distance, transposition_cost_one, true);
  }

  // FuzzyTermQuery { term: Term(...), distance: 1, transposition_cost_one: true, prefix: false }
  std::string fmt() const override;
  // An automaton weight over the Levenshtein automaton of the term's text (scoring is not
  // consulted).
  Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const override;

  const schema::Term& term() const { return term_; }

 private:
  schema::Term term_;
  uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

class TermSetQuery final : public QueryBase<TermSetQuery> {
 public:
  // Each term goes to its field's list; every list is sorted and free of duplicates.
  explicit TermSetQuery(std::vector<schema::Term> terms);

  // TermSetQuery { terms_map: {Field(0): [Term(...), ...], ...} }
  std::string fmt() const override;
  // A boolean weight (scoring disabled) of one Should automaton weight per field.
  Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const override;
  void query_terms(TermVisitor visitor) const override;

  const std::unordered_map<schema::Field, std::vector<schema::Term>>& terms_map() const {
    return terms_map_;
  }

 private:
  std::unordered_map<schema::Field, std::vector<schema::Term>> terms_map_;
};

}  // namespace brennox::query
