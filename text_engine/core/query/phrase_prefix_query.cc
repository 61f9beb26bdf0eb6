/*
 * Builds a phrase prefix query from terms with offsets and turns it into a weight. The sorted
 * terms are split into the phrase and, as the last one, the prefix. With no phrase terms left the
 * weight is a plain term range; otherwise it is a PhrasePrefixWeight, whose phrase_scorer opens
 * the phrase postings of a segment, expands the prefix in that segment's dictionary and hands both
 * to PhrasePrefixScorer.
 */
#include "text_engine/core/query/phrase_prefix_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/core/query/automaton_weight.h"

namespace brennox::query {

PhrasePrefixQuery PhrasePrefixQuery::new_with_offset(std::vector<TermPair> terms) {
  KOVA_CHECK(!terms.empty(), "A phrase prefix query is required to have at least one term.");
  // Among terms with equal offsets the one given last becomes the prefix, since the sort keeps
  // their order.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const TermPair& a, const TermPair& b) { return a.first < b.first; });
  schema::Field field = terms[0].second.field();
  for (const TermPair& t : terms) {
    KOVA_CHECK(t.second.field() == field,
               "All terms from a phrase query must belong to the same field");
  }
  TermPair prefix = std::move(terms.back());
  terms.pop_back();
  return PhrasePrefixQuery(field, std::move(terms), std::move(prefix));
}

std::string PhrasePrefixQuery::fmt() const {
  return fmt::format(
      "PhrasePrefixQuery {{ field: {}, phrase_terms: {}, prefix: ({}, {}), max_expansions: {} }}",
      field_.debug_string(), debug_term_pairs(phrase_terms_), prefix_.first,
      prefix_.second.debug_string().value_or("Term(?)"), max_expansions_);
}

Result<std::unique_ptr<Weight>> PhrasePrefixQuery::weight(EnableScoring enable_scoring) const {
  if (phrase_terms_.empty()) {
    // Only a prefix: the terms from it up to the first key after every key it begins.
    using StrBound = common::Bound<std::string>;
    std::string lower(prefix_.second.serialized_value_bytes());
    // Computed before lower is moved into the bounds; none leaves the range open above.
    std::optional<std::string> end = prefix_end(lower);
    common::BoundsRange<std::string> bounds{
        StrBound::included(std::move(lower)),
        end ? StrBound::excluded(std::move(*end)) : StrBound::unbounded()};
    return std::unique_ptr<Weight>(
        std::make_unique<InvertedIndexRangeWeight>(field_, std::move(bounds), max_expansions_));
  }
  // A lone prefix skips this check: its range compares terms, not positions.
  KOVA_TRY(check_positions_indexed(enable_scoring.schema(), field_));
  // The prefix adds nothing to the BM25 weight: just the phrase terms are passed.
  KOVA_ASSIGN_OR_RETURN(std::optional<Bm25Weight> bm25, phrase_bm25(enable_scoring, phrase_terms_));
  return std::unique_ptr<Weight>(
      std::make_unique<PhrasePrefixWeight>(phrase_terms_, prefix_, bm25, max_expansions_));
}

void PhrasePrefixQuery::query_terms(TermVisitor visitor) const {
  for (const TermPair& t : phrase_terms_) visitor(t.second, true);
}

// ---- PhrasePrefixWeight

Result<std::optional<PhrasePrefixScorer>> PhrasePrefixWeight::phrase_scorer(
    const index::SegmentReader& reader, float boost) const {
  KOVA_ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, fieldnorm_reader(reader));
  KOVA_ASSIGN_OR_RETURN(auto pairs, open_phrase_postings(reader, phrase_terms_));
  // A missing phrase term rules out a match, so the prefix is not expanded.
  if (!pairs) return std::optional<PhrasePrefixScorer>();
  KOVA_ASSIGN_OR_RETURN(auto inverted, reader.inverted_index(prefix_.second.field()));
  auto open = [&](const termdict::TermInfo& info) {
    return inverted->read_postings_from_terminfo(info,
                                                 schema::IndexRecordOption::kWithFreqsAndPositions);
  };
  // No expansion in this segment gives an empty list, and the scorer then runs to its end without
  // a match.
  KOVA_ASSIGN_OR_RETURN(std::vector<postings::SegmentPostings> suffixes,
                        expand_prefix(inverted->termdict(), prefix_.second.serialized_value_bytes(),
                                      max_expansions_, open));
  return std::optional(PhrasePrefixScorer::make(std::move(*pairs), boosted(boost), std::move(norms),
                                                std::move(suffixes), prefix_.first));
}

}  // namespace brennox::query
