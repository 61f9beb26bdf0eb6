#include "text_engine/core/query/phrase_prefix_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/automaton_weight.h"

namespace brennox::query {

PhrasePrefixQuery PhrasePrefixQuery::new_with_offset(std::vector<TermPair> terms) {
  KOVA_CHECK(!terms.empty(), "A phrase prefix query is required to have at least one term.");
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
    std::optional<std::string> end = prefix_end(lower);
    common::BoundsRange<std::string> bounds{StrBound::included(std::move(lower)),
                                            end ? StrBound::excluded(std::move(*end)) : StrBound::unbounded()};
    return std::unique_ptr<Weight>(
        std::make_unique<InvertedIndexRangeWeight>(field_, std::move(bounds), max_expansions_));
  }
  KOVA_TRY(check_positions_indexed(enable_scoring.schema(), field_));
  std::optional<Bm25Weight> bm25;
  if (enable_scoring.is_scoring_enabled()) {
    std::vector<schema::Term> terms;
    for (const TermPair& t : phrase_terms_) terms.push_back(t.second);
    KOVA_ASSIGN_OR_RETURN(Bm25Weight w,
                          Bm25Weight::for_terms(enable_scoring.statistics_provider(),
                                                std::span<const schema::Term>(terms)));
    bm25 = std::move(w);
  }
  return std::unique_ptr<Weight>(
      std::make_unique<PhrasePrefixWeight>(phrase_terms_, prefix_, bm25, max_expansions_));
}

void PhrasePrefixQuery::query_terms(TermVisitor visitor) const {
  for (const TermPair& t : phrase_terms_) visitor(t.second, true);
}

// ---- PhrasePrefixWeight

Result<fieldnorm::FieldNormReader> PhrasePrefixWeight::fieldnorm_reader(
    const index::SegmentReader& reader) const {
  return phrase_fieldnorm_reader(reader, phrase_terms_[0].second.field(),
                                 bm25_weight_.has_value());
}

Result<std::optional<PhrasePrefixScorer>> PhrasePrefixWeight::phrase_scorer(
    const index::SegmentReader& reader, float boost) const {
  std::optional<Bm25Weight> bm25;
  if (bm25_weight_) bm25 = bm25_weight_->boost_by(boost);
  KOVA_ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, fieldnorm_reader(reader));
  KOVA_ASSIGN_OR_RETURN(auto pairs, open_phrase_postings(reader, phrase_terms_));
  if (!pairs) return std::optional<PhrasePrefixScorer>();
  KOVA_ASSIGN_OR_RETURN(auto inverted, reader.inverted_index(prefix_.second.field()));
  auto open = [&](const termdict::TermInfo& info) {
    return inverted->read_postings_from_terminfo(
        info, schema::IndexRecordOption::kWithFreqsAndPositions);
  };
  KOVA_ASSIGN_OR_RETURN(std::vector<postings::SegmentPostings> suffixes,
                        expand_prefix(inverted->termdict(),
                                      prefix_.second.serialized_value_bytes(), max_expansions_,
                                      open));
  return std::optional(PhrasePrefixScorer::make(std::move(*pairs), bm25, std::move(norms),
                                                std::move(suffixes), prefix_.first));
}

Result<BoxedScorer> PhrasePrefixWeight::scorer(const index::SegmentReader& reader,
                                               float boost) const {
  KOVA_ASSIGN_OR_RETURN(std::optional<PhrasePrefixScorer> s, phrase_scorer(reader, boost));
  if (!s) return BoxedScorer(std::make_unique<EmptyScorer>());
  return BoxedScorer(std::make_unique<PhrasePrefixScorer>(std::move(*s)));
}

Result<Explanation> PhrasePrefixWeight::explain(const index::SegmentReader& reader,
                                                DocId doc) const {
  KOVA_ASSIGN_OR_RETURN(std::optional<PhrasePrefixScorer> s, phrase_scorer(reader, 1.0f));
  if (!s || s->seek(doc) != doc) return kovadb::unexpected(does_not_match(doc));
  KOVA_ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, fieldnorm_reader(reader));
  const uint8_t id = norms.fieldnorm_id(doc);
  Explanation e("Phrase Prefix Scorer", s->score());
  if (bm25_weight_) e.add_detail(bm25_weight_->explain(id, s->phrase_count()));
  return e;
}

}  // namespace brennox::query
