// PhraseQuery: terms of one field at given relative positions, matched exactly or within a
// slop; its weight builds one PhraseScorer per segment. Also the steps the phrase prefix query
// shares with it (the positions check, the norms, opening the phrase's postings).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/phrase_scorer.h"
#include "text_engine/core/query/query.h"
#include "text_engine/core/schema/term.h"

namespace brennox::query {

using TermPair = std::pair<uint64_t, schema::Term>;

// SchemaError "Applied phrase query on field {}, which does not have positions indexed" unless
// the field is a text or JSON field recording positions.
Result<void> check_positions_indexed(const schema::Schema& schema, schema::Field field);
// The field's norms when scoring and the segment keeps them, else the constant id 1.
Result<fieldnorm::FieldNormReader> phrase_fieldnorm_reader(const index::SegmentReader& reader,
                                                           schema::Field field, bool scoring);
// The terms' postings with positions, in order; none when the segment lacks one of them.
Result<std::optional<std::vector<PhraseScorer::Pair>>> open_phrase_postings(
    const index::SegmentReader& reader, const std::vector<TermPair>& terms);
// "[(0, Term(...)), (1, Term(...))]"
std::string debug_term_pairs(const std::vector<TermPair>& terms);
// DataCorruption when a walk ended on damaged postings.
Result<void> check_walk_intact(bool corrupted);

// The BM25 weight of the terms (their idfs summed) when scoring is enabled, else none.
Result<std::optional<Bm25Weight>> phrase_bm25(const EnableScoring& enable_scoring,
                                              const std::vector<TermPair>& terms);

// What the phrase and phrase prefix weights share: their terms and BM25 weight, the norms, and
// every operation over the concrete scorer `Derived::phrase_scorer(reader, boost)` builds (a
// result of an optional scorer with score(), phrase_count() and corrupted()). The walks of the
// collectors report damaged postings met on the way as DataCorruption.
template <typename Derived>
class PositionWeight : public Weight {
 public:
  PositionWeight(std::vector<TermPair> terms, std::optional<Bm25Weight> bm25)
      : phrase_terms_(std::move(terms)), bm25_weight_(std::move(bm25)) {}

  Result<fieldnorm::FieldNormReader> fieldnorm_reader(const index::SegmentReader& reader) const {
    return phrase_fieldnorm_reader(reader, phrase_terms_[0].second.field(),
                                   bm25_weight_.has_value());
  }

  // The concrete scorer, or an EmptyScorer when the segment lacks a term.
  Result<BoxedScorer> scorer(const index::SegmentReader& reader, float boost) const override {
    KOVA_ASSIGN_OR_RETURN(auto s, derived().phrase_scorer(reader, boost));
    if (!s) return BoxedScorer(std::make_unique<EmptyScorer>());
    return BoxedScorer(std::make_unique<typename decltype(s)::value_type>(std::move(*s)));
  }
  // Derived::kDescription with the score; the BM25 explanation of the phrase count as detail.
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override {
    KOVA_ASSIGN_OR_RETURN(auto s, derived().phrase_scorer(reader, 1.0f));
    if (!s || s->seek(doc) != doc) return kovadb::unexpected(does_not_match(doc));
    KOVA_ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, fieldnorm_reader(reader));
    const uint8_t id = norms.fieldnorm_id(doc);
    Explanation e(Derived::kDescription, s->score());
    if (bm25_weight_) e.add_detail(bm25_weight_->explain(id, s->phrase_count()));
    return e;
  }
  Result<uint32_t> count(const index::SegmentReader& reader) const override {
    uint32_t n = 0;
    KOVA_TRY(walk(reader, [&](auto& s) { n = count_scorer(s, reader.alive_bitset()); }));
    return n;
  }
  Result<void> for_each(const index::SegmentReader& reader,
                        ForEachCallback callback) const override {
    return walk(reader, [&](auto& s) { for_each_scorer(s, callback); });
  }
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 ForEachNoScoreCallback callback) const override {
    return walk(reader, [&](auto& s) { for_each_no_score_docset(s, callback); });
  }
  Result<void> for_each_pruning(float threshold, const index::SegmentReader& reader,
                                PruningCallback callback) const override {
    return walk(reader, [&](auto& s) { for_each_pruning_scorer(s, threshold, callback); });
  }

 protected:
  // The BM25 weight times the boost, when scoring.
  std::optional<Bm25Weight> boosted(float boost) const {
    if (!bm25_weight_) return std::nullopt;
    return bm25_weight_->boost_by(boost);
  }

  std::vector<TermPair> phrase_terms_;
  std::optional<Bm25Weight> bm25_weight_;

 private:
  const Derived& derived() const { return static_cast<const Derived&>(*this); }
  template <typename Walk>
  Result<void> walk(const index::SegmentReader& reader, Walk&& run) const {
    KOVA_ASSIGN_OR_RETURN(auto scorer, derived().phrase_scorer(reader, 1.0f));
    if (!scorer) return {};
    run(*scorer);
    return check_walk_intact(scorer->corrupted());
  }
};

class PhraseQuery final : public QueryBase<PhraseQuery> {
 public:
  // Sorts the pairs by offset (stably). REQUIRES: at least two pairs ("A phrase query is
  // required to have strictly more than one term."), all of one field ("All terms from a
  // phrase query must belong to the same field").
  static PhraseQuery new_with_offset_and_slop(std::vector<TermPair> terms, uint32_t slop);
  // Offsets 0, 1, 2, ... and slop 0.
  static PhraseQuery new_phrase(std::vector<schema::Term> terms);

  // PhraseQuery { field: Field(0), phrase_terms: [...], slop: 0 }
  std::string fmt() const override;
  Result<std::unique_ptr<Weight>> weight(EnableScoring enable_scoring) const override;
  void query_terms(TermVisitor visitor) const override;

  schema::Field field() const { return field_; }
  const std::vector<TermPair>& phrase_terms() const { return phrase_terms_; }
  uint32_t slop() const { return slop_; }

 private:
  PhraseQuery(schema::Field field, std::vector<TermPair> terms, uint32_t slop)
      : field_(field), phrase_terms_(std::move(terms)), slop_(slop) {}

  schema::Field field_;
  std::vector<TermPair> phrase_terms_;
  uint32_t slop_;
};

// Immutable once built.
class PhraseWeight final : public PositionWeight<PhraseWeight> {
 public:
  static constexpr const char* kDescription = "Phrase Scorer";

  PhraseWeight(std::vector<TermPair> terms, std::optional<Bm25Weight> bm25, uint32_t slop)
      : PositionWeight(std::move(terms), std::move(bm25)), slop_(slop) {}

  // None when the segment lacks a term.
  Result<std::optional<PhraseScorer>> phrase_scorer(const index::SegmentReader& reader,
                                                    float boost) const;

 private:
  uint32_t slop_;
};

}  // namespace brennox::query
