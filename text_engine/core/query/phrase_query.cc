/*
 * Checks and orders the terms of a phrase, and builds from them the weight that opens a
 * PhraseScorer for a segment. An unsuitable field shows up in weight(), before a segment is read,
 * while a term absent from a segment is an ordinary empty result there. Damage met during a walk
 * is reported afterwards through check_walk_intact, since a scorer itself can just stop.
 */
#include "text_engine/core/query/phrase_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/debug.h"

namespace brennox::query {

Result<void> check_positions_indexed(const schema::Schema& schema, schema::Field field) {
  const schema::FieldEntry& entry = schema.get_field_entry(field);
  const schema::FieldType& type = entry.field_type();
  const bool text_like = type.kind() == schema::FieldTypeKind::kStr ||
                         type.kind() == schema::FieldTypeKind::kJsonObject;
  // The record option is read for text and JSON types alone, as the first test cuts the condition
  // short for others.
  if (!text_like ||
      type.index_record_option() != schema::IndexRecordOption::kWithFreqsAndPositions) {
    return kovadb::unexpected(BrennoxError::schema_error(
        fmt::format("Applied phrase query on field {}, which does not have positions indexed",
                    common::debug_str(entry.name()))));
  }
  return {};
}

Result<fieldnorm::FieldNormReader> phrase_fieldnorm_reader(const index::SegmentReader& reader,
                                                           schema::Field field, bool scoring) {
  if (scoring) {
    KOVA_ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> norms,
                          reader.fieldnorm_readers().get_field(field));
    if (norms) return *std::move(norms);
  }
  // Sized by max_doc, not by the live documents, because PhraseScorer takes a document at or
  // beyond num_docs() as damage.
  return fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
}

Result<std::optional<std::vector<PhraseScorer::Pair>>> open_phrase_postings(
    const index::SegmentReader& reader, const std::vector<TermPair>& terms) {
  std::vector<PhraseScorer::Pair> pairs;
  pairs.reserve(terms.size());
  // A term that occurs twice, as in a b a, gets its own postings for each place, so that they can
  // carry different shifts.
  for (const auto& [offset, term] : terms) {
    KOVA_ASSIGN_OR_RETURN(auto inverted, reader.inverted_index(term.field()));
    KOVA_ASSIGN_OR_RETURN(
        std::optional<postings::SegmentPostings> p,
        inverted->read_postings(term, schema::IndexRecordOption::kWithFreqsAndPositions));
    // The absent term ends the opening: without it no document of the segment can match.
    if (!p) return std::optional<std::vector<PhraseScorer::Pair>>();
    pairs.emplace_back(offset, std::move(*p));
  }
  return std::optional(std::move(pairs));
}

std::string debug_term_pairs(const std::vector<TermPair>& terms) {
  std::string out = "[";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ", ";
    out +=
        fmt::format("({}, {})", terms[i].first, terms[i].second.debug_string().value_or("Term(?)"));
  }
  return out + "]";
}

Result<void> check_walk_intact(bool corrupted) {
  // The callbacks have already run for the documents found before the damage, so an error here
  // does not mean that nothing was delivered.
  if (!corrupted) return {};
  return kovadb::unexpected(BrennoxError::data_corruption(
      error::DataCorruption::comment_only("postings ended on damaged bytes")));
}

// ---- PhraseQuery

PhraseQuery PhraseQuery::new_with_offset_and_slop(std::vector<TermPair> terms, uint32_t slop) {
  // Also guards the read of terms[0] below and meets PhraseScorer's need for two docsets.
  KOVA_CHECK(terms.size() > 1, "A phrase query is required to have strictly more than one term.");
  // Terms may share an offset; they must then stand at the same position when the slop is 0.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const TermPair& a, const TermPair& b) { return a.first < b.first; });
  schema::Field field = terms[0].second.field();
  for (const TermPair& t : terms) {
    KOVA_CHECK(t.second.field() == field,
               "All terms from a phrase query must belong to the same field");
  }
  return PhraseQuery(field, std::move(terms), slop);
}

PhraseQuery PhraseQuery::new_phrase(std::vector<schema::Term> terms) {
  std::vector<TermPair> pairs;
  for (size_t i = 0; i < terms.size(); ++i) pairs.emplace_back(i, std::move(terms[i]));
  return new_with_offset_and_slop(std::move(pairs), 0);
}

std::string PhraseQuery::fmt() const {
  return fmt::format("PhraseQuery {{ field: {}, phrase_terms: {}, slop: {} }}",
                     field_.debug_string(), debug_term_pairs(phrase_terms_), slop_);
}

Result<std::optional<Bm25Weight>> phrase_bm25(const EnableScoring& enable_scoring,
                                              const std::vector<TermPair>& terms) {
  // Without a weight PhraseScorer stops at the first occurrence in a document and scores 1.0, so
  // statistics are not asked for.
  if (!enable_scoring.is_scoring_enabled()) return std::optional<Bm25Weight>();
  std::vector<schema::Term> plain;
  // Copied out of the pairs, because for_terms takes the terms side by side in one span.
  for (const TermPair& t : terms) plain.push_back(t.second);
  KOVA_ASSIGN_OR_RETURN(Bm25Weight w, Bm25Weight::for_terms(enable_scoring.statistics_provider(),
                                                            std::span<const schema::Term>(plain)));
  return std::optional(std::move(w));
}

Result<std::unique_ptr<Weight>> PhraseQuery::weight(EnableScoring enable_scoring) const {
  KOVA_TRY(check_positions_indexed(enable_scoring.schema(), field_));
  KOVA_ASSIGN_OR_RETURN(std::optional<Bm25Weight> bm25, phrase_bm25(enable_scoring, phrase_terms_));
  return std::unique_ptr<Weight>(std::make_unique<PhraseWeight>(phrase_terms_, bm25, slop_));
}

void PhraseQuery::query_terms(TermVisitor visitor) const {
  for (const TermPair& t : phrase_terms_) visitor(t.second, true);
}

// ---- PhraseWeight

Result<std::optional<PhraseScorer>> PhraseWeight::phrase_scorer(const index::SegmentReader& reader,
                                                                float boost) const {
  KOVA_ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, fieldnorm_reader(reader));
  KOVA_ASSIGN_OR_RETURN(auto pairs, open_phrase_postings(reader, phrase_terms_));
  if (!pairs) return std::optional<PhraseScorer>();
  // Extra offset 0 lets the term with the highest offset keep its own positions, as nothing is
  // matched after the phrase.
  return std::optional(
      PhraseScorer::new_with_offset(std::move(*pairs), boosted(boost), std::move(norms), slop_, 0));
}

}  // namespace brennox::query
