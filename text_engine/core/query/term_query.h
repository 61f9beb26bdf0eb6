// TermQuery: the documents containing one term, scored by BM25. Its weight opens the term's
// postings in each segment as a TermScorer, counts from the term dictionary alone where no
// document is deleted, and prunes whole postings blocks for top-k collection.
#pragma once

#include <memory>
#include <string>

#include "text_engine/core/query/query.h"
#include "text_engine/core/query/term_scorer.h"
#include "text_engine/core/schema/field_type.h"
#include "text_engine/core/schema/term.h"

namespace brennox::query {

using schema::IndexRecordOption;

class TermWeight final : public Weight {
 public:
  TermWeight(schema::Term term, IndexRecordOption index_record_option, Bm25Weight bm25_weight,
             bool scoring_enabled)
      : term_(std::move(term)),
        index_record_option_(index_record_option),
        bm25_weight_(std::move(bm25_weight)),
        scoring_enabled_(scoring_enabled) {}
  // The weight of a term with scoring disabled: postings opened without frequencies, every
  // score 1.
  static TermWeight unscored(schema::Term term);

  // The term's scorer in the segment, its weight boosted: on TERMINATED (with no postings read)
  // when the segment does not hold the term. Fields without norms, and every field when
  // scoring is disabled, read a fieldnorm id of 1 for every document.
  Result<TermScorer> specialized_scorer(const index::SegmentReader& reader, float boost) const;

  Result<BoxedScorer> scorer(const index::SegmentReader& reader, float boost) const override;
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
  // Without deleted documents: the term's document frequency, read from the dictionary alone.
  Result<uint32_t> count(const index::SegmentReader& reader) const override;
  Result<void> for_each(const index::SegmentReader& reader,
                        ForEachCallback callback) const override;
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 ForEachNoScoreCallback callback) const override;
  // Single-term block-max pruning.
  Result<void> for_each_pruning(float threshold, const index::SegmentReader& reader,
                                PruningCallback callback) const override;

  const schema::Term& term() const { return term_; }
  IndexRecordOption index_record_option() const { return index_record_option_; }
  const Bm25Weight& bm25_weight() const { return bm25_weight_; }
  bool scoring_enabled() const { return scoring_enabled_; }

 private:
  schema::Term term_;
  IndexRecordOption index_record_option_;
  Bm25Weight bm25_weight_;
  bool scoring_enabled_;
};

class TermQuery final : public QueryBase<TermQuery> {
 public:
  TermQuery(schema::Term term, IndexRecordOption index_record_option)
      : term_(std::move(term)), index_record_option_(index_record_option) {}

  // TermQuery(<the term's debug text>)
  std::string fmt() const override;
  Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const override;
  // The concrete weight. A field that is not indexed is SchemaError "Field "name" is not
  // indexed."; with scoring disabled no statistics are asked for and postings are opened
  // without frequencies.
  Result<TermWeight> term_weight(EnableScoring enable_scoring) const;
  void query_terms(TermVisitor visitor) const override { visitor(term_, false); }

  const schema::Term& term() const { return term_; }
  IndexRecordOption index_record_option() const { return index_record_option_; }

 private:
  schema::Term term_;
  IndexRecordOption index_record_option_;
};

// The debug text of a term in messages and explanations.
std::string term_debug_text(const schema::Term& term);

}  // namespace brennox::query
