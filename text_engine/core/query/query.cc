/*
 * Supplies the default ways to run a query, by counting, visiting or pruning. Each weight default
 * builds a scorer for one segment, walks it to the end and then asks whether damaged postings cut
 * the walk short. Query::count and Query::explain bind the query to a searcher through a weight
 * and hand over to it per segment, with scoring off for counting and on for explaining.
 */
#include "text_engine/core/query/query.h"

#include <array>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/core/query/term_scorer.h"

namespace brennox::query {

BrennoxError does_not_match(uint32_t doc) {
  return BrennoxError::invalid_argument(fmt::format("Document #({}) does not match", doc));
}

BrennoxError no_such_segment(uint32_t segment_ord, size_t num_segments) {
  return BrennoxError::invalid_argument(
      fmt::format("Segment ordinal {} is out of range: the searcher has {} segments", segment_ord,
                  num_segments));
}

// ---- EnableScoring

EnableScoring EnableScoring::enabled_from_searcher(const core::Searcher& searcher) {
  // Addresses are passed, not copies, so the searcher must outlive the value built here.
  return EnableScoring(true, &segment_access::schema(searcher), &searcher,
                       &segment_access::statistics_provider(searcher));
}

EnableScoring EnableScoring::enabled_from_statistics(const Bm25StatisticsProvider& statistics,
                                                     const schema::Schema& schema) {
  // There is no searcher in this variant, so code that reads searcher() has to expect null.
  return EnableScoring(true, &schema, nullptr, &statistics);
}

EnableScoring EnableScoring::disabled_from_searcher(const core::Searcher& searcher) {
  return EnableScoring(false, &segment_access::schema(searcher), &searcher, nullptr);
}

EnableScoring EnableScoring::disabled_from_schema(const schema::Schema& schema) {
  return EnableScoring(false, &schema, nullptr, nullptr);
}

const Bm25StatisticsProvider& EnableScoring::statistics_provider() const {
  // Both disabled variants hold a null statistics pointer; this check stops it from being
  // dereferenced.
  KOVA_CHECK(enabled_, "statistics asked of an EnableScoring with scoring disabled");
  return *statistics_;
}

// ---- Shared visits

uint32_t count_scorer(docset::DocSet& scorer, const fastfield::AliveBitSet* alive) {
  return alive ? scorer.count(*alive) : scorer.count_including_deleted();
}

void for_each_scorer(Scorer& scorer, ForEachCallback callback) {
  // The scorer already stands on its first document, and the score must be read before advance()
  // moves on.
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    callback(doc, scorer.score());
  }
}

void for_each_no_score_docset(docset::DocSet& docs, ForEachNoScoreCallback callback) {
  // One buffer serves all batches, so the callback must copy any ids it wants to keep.
  std::array<DocId, docset::DOC_BUFFER_LEN> buffer{};
  for (;;) {
    size_t n = docs.fill_buffer(buffer);
    callback(std::span<const DocId>(buffer.data(), n));
    // A batch that is not full marks the end. When the matches are an exact multiple of the buffer
    // length, the end shows up as one more call with an empty span.
    if (n != docset::DOC_BUFFER_LEN) return;
  }
}

void for_each_pruning_scorer(Scorer& scorer, float threshold, PruningCallback callback) {
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    // The comparison is strict, so a score equal to the threshold is not offered. Whatever the
    // callback returns replaces the threshold, and documents below it are still visited and
    // scored.
    float score = scorer.score();
    // A NaN score compares false and is never offered.
    if (score > threshold) threshold = callback(doc, score);
  }
}

Result<void> walk_intact(Scorer& scorer) {
  // Meaningful only after the walk, since damage is met on the way. Callbacks may have run by
  // then, so a caller that gets this error holds partial results.
  if (scorer.damaged()) return kovadb::unexpected(damaged_postings());
  return {};
}

// ---- Weight defaults

Result<uint32_t> Weight::count(const index::SegmentReader& reader) const {
  KOVA_ASSIGN_OR_RETURN(BoxedScorer s, scorer(reader, 1.0f));
  const uint32_t n = count_scorer(*s, segment_access::alive_bitset(reader));
  // A damaged walk yields a count that is too low, so the error replaces it.
  KOVA_TRY(walk_intact(*s));
  return n;
}

Result<void> Weight::for_each(const index::SegmentReader& reader, ForEachCallback callback) const {
  KOVA_ASSIGN_OR_RETURN(BoxedScorer s, scorer(reader, 1.0f));
  for_each_scorer(*s, callback);
  return walk_intact(*s);
}

Result<void> Weight::for_each_no_score(const index::SegmentReader& reader,
                                       ForEachNoScoreCallback callback) const {
  KOVA_ASSIGN_OR_RETURN(BoxedScorer s, scorer(reader, 1.0f));
  for_each_no_score_docset(*s, callback);
  return walk_intact(*s);
}

Result<void> Weight::for_each_pruning(float threshold, const index::SegmentReader& reader,
                                      PruningCallback callback) const {
  KOVA_ASSIGN_OR_RETURN(BoxedScorer s, scorer(reader, 1.0f));
  for_each_pruning_scorer(*s, threshold, callback);
  return walk_intact(*s);
}

// ---- Query defaults

Result<Explanation> Query::explain(const core::Searcher& searcher,
                                   common::DocAddress address) const {
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> w,
                        weight(EnableScoring::enabled_from_searcher(searcher)));
  size_t n = segment_access::num_segment_readers(searcher);
  // The ordinal is checked before it is used to fetch a segment; the document id is left for the
  // weight to check.
  if (address.segment_ord >= n) return kovadb::unexpected(no_such_segment(address.segment_ord, n));
  return w->explain(segment_access::segment_reader(searcher, address.segment_ord), address.doc_id);
}

Result<uint64_t> Query::count(const core::Searcher& searcher) const {
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> w,
                        weight(EnableScoring::disabled_from_searcher(searcher)));
  uint64_t total = 0;
  size_t n = segment_access::num_segment_readers(searcher);
  for (size_t ord = 0; ord < n; ++ord) {
    // The first segment that fails ends the count, and the sum so far is dropped.
    KOVA_ASSIGN_OR_RETURN(uint32_t c, w->count(segment_access::segment_reader(searcher, ord)));
    total += c;
  }
  return total;
}

// Visits no terms by default, so a query that holds terms has to override it.
void Query::query_terms(TermVisitor) const {}

}  // namespace brennox::query
