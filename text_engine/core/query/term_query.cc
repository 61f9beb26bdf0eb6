/*
 * Turns a single-term query into per-segment scorers and runs them for counting, collecting and
 * explaining. TermQuery checks the field and builds a TermWeight, with BM25 statistics only when
 * scoring is on. Apart from count without deletions, TermWeight's operations on a segment go
 * through specialized_scorer, which joins postings, field norms and the boosted weight. Walks that
 * consume a scorer check it for damage afterwards, since iteration itself returns no error.
 */
#include "text_engine/core/query/term_query.h"

#include <fmt/format.h>

#include "text_engine/common/debug.h"
#include "text_engine/core/index/segment_reader.h"
#include "text_engine/core/schema/schema.h"

namespace brennox::query {

std::string term_debug_text(const schema::Term& term) {
  // Only a JSON path that is not UTF-8 has no debug text; show the raw bytes then.
  if (auto text = term.debug_string()) return *std::move(text);
  return fmt::format("Term({})", common::debug_str(term.as_slice()));
}

// ---- TermQuery

std::string TermQuery::fmt() const { return fmt::format("TermQuery({})", term_debug_text(term_)); }

Result<TermWeight> TermQuery::term_weight(EnableScoring enable_scoring) const {
  const schema::FieldEntry& entry = enable_scoring.schema().get_field_entry(term_.field());
  // Checked ahead of the scoring branch, so an unindexed field fails the same way with scoring on
  // or off.
  if (!entry.is_indexed()) {
    return kovadb::unexpected(BrennoxError::schema_error(
        fmt::format("Field {} is not indexed.", common::debug_str(entry.name()))));
  }
  if (enable_scoring.is_scoring_enabled()) {
    KOVA_ASSIGN_OR_RETURN(Bm25Weight w,
                          Bm25Weight::for_terms(enable_scoring.statistics_provider(),
                                                std::span<const schema::Term>(&term_, 1)));
    return TermWeight(term_, index_record_option_, std::move(w), true);
  }
  return TermWeight::unscored(term_);
}

Result<std::unique_ptr<Weight>> TermQuery::weight(EnableScoring enable_scoring) const {
  KOVA_ASSIGN_OR_RETURN(TermWeight w, term_weight(enable_scoring));
  return std::unique_ptr<Weight>(std::make_unique<TermWeight>(std::move(w)));
}

// ---- TermWeight

TermWeight TermWeight::unscored(schema::Term term) {
  // With a frequency of 1, a length of 1 and an average of 1, the length part is 1.2 * (0.25 +
  // 0.75) = 1.2, and 2.2 * 1 / (1 + 1.2) gives the constant score 1.
  return TermWeight(std::move(term), IndexRecordOption::kBasic,
                    Bm25Weight(Explanation("<no score>", 1.0f), 1.0f), false);
}

Result<TermScorer> TermWeight::specialized_scorer(const index::SegmentReader& reader,
                                                  float boost) const {
  const schema::Field field = term_.field();
  KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const index::InvertedIndexReader> inverted,
                        reader.inverted_index(field));
  std::optional<fieldnorm::FieldNormReader> norms;
  if (scoring_enabled_) {
    KOVA_ASSIGN_OR_RETURN(norms, reader.fieldnorm_readers().get_field(field));
  }
  // The segment's writer chose the block-max entries of its skip data under the segment's
  // own average field length (computed in the same f32 steps).
  std::optional<float> entry_average;
  // A segment without documents would divide by zero, so its average stays unset.
  if (norms && norms->num_docs() != 0) {
    entry_average =
        static_cast<float>(inverted->total_num_tokens()) / static_cast<float>(norms->num_docs());
  }
  // This must follow the average above: a constant reader put in earlier would pass for real norms
  // and produce an average the segment's writer did not use.
  if (!norms) norms = fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
  // The boost goes into a new weight; the stored one stays unboosted and serves further segments.
  Bm25Weight weight = bm25_weight_.boost_by(boost);
  KOVA_ASSIGN_OR_RETURN(std::optional<termdict::TermInfo> info, inverted->get_term_info(term_));
  // An absent term is no error: callers get a scorer without documents and need no special case.
  if (!info) {
    return TermScorer(postings::SegmentPostings::empty(), *std::move(norms), std::move(weight),
                      reader.max_doc(), entry_average);
  }
  KOVA_ASSIGN_OR_RETURN(postings::SegmentPostings postings,
                        inverted->read_postings_from_terminfo(*info, index_record_option_));
  return TermScorer(std::move(postings), *std::move(norms), std::move(weight), reader.max_doc(),
                    entry_average);
}

Result<BoxedScorer> TermWeight::scorer(const index::SegmentReader& reader, float boost) const {
  KOVA_ASSIGN_OR_RETURN(TermScorer s, specialized_scorer(reader, boost));
  return BoxedScorer(std::make_unique<TermScorer>(std::move(s)));
}

Result<Explanation> TermWeight::explain(const index::SegmentReader& reader, DocId doc) const {
  KOVA_ASSIGN_OR_RETURN(TermScorer s, specialized_scorer(reader, 1.0f));
  // The first test keeps seek from being asked to move backwards. It also catches an absent term,
  // whose scorer already stands on TERMINATED, beyond any real document.
  if (s.doc() > doc || s.seek(doc) != doc) return kovadb::unexpected(does_not_match(doc));
  Explanation e = s.explain();
  e.add_context(fmt::format("Term={}", term_debug_text(term_)));
  return e;
}

namespace {
// Damage is recorded on the scorer while it reads, so this is meaningful only after the walk. By
// then a callback may already have received documents, and the caller must discard them on error.
Result<void> intact(const TermScorer& s) {
  if (s.corrupted()) return kovadb::unexpected(damaged_postings());
  return {};
}
}  // namespace

Result<uint32_t> TermWeight::count(const index::SegmentReader& reader) const {
  // The dictionary's frequency includes deleted documents, so with deletions the postings are
  // walked against the alive set. A term in 3 documents with one deleted counts 2.
  if (const fastfield::AliveBitSet* alive = reader.alive_bitset()) {
    KOVA_ASSIGN_OR_RETURN(TermScorer s, specialized_scorer(reader, 1.0f));
    const uint32_t n = s.count(*alive);
    KOVA_TRY(intact(s));
    return n;
  }
  KOVA_ASSIGN_OR_RETURN(std::shared_ptr<const index::InvertedIndexReader> inverted,
                        reader.inverted_index(term_.field()));
  KOVA_ASSIGN_OR_RETURN(std::optional<termdict::TermInfo> info, inverted->get_term_info(term_));
  return info ? info->doc_freq : 0u;
}

// No alive set is applied here: the callback also receives deleted documents and has to filter
// them itself.
Result<void> TermWeight::for_each(const index::SegmentReader& reader,
                                  ForEachCallback callback) const {
  KOVA_ASSIGN_OR_RETURN(TermScorer s, specialized_scorer(reader, 1.0f));
  for_each_scorer(s, callback);
  return intact(s);
}

Result<void> TermWeight::for_each_no_score(const index::SegmentReader& reader,
                                           ForEachNoScoreCallback callback) const {
  KOVA_ASSIGN_OR_RETURN(TermScorer s, specialized_scorer(reader, 1.0f));
  for_each_no_score_docset(s, callback);
  return intact(s);
}

Result<void> TermWeight::for_each_pruning(float threshold, const index::SegmentReader& reader,
                                          PruningCallback callback) const {
  KOVA_ASSIGN_OR_RETURN(TermScorer s, specialized_scorer(reader, 1.0f));
  // Blocks may be skipped by their score bound, so the callback does not see each match. The
  // damage check still follows, covering what was read.
  for_each_pruning_term(s, threshold, callback);
  return intact(s);
}

}  // namespace brennox::query
