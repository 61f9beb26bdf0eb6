/*
 * Implements the queries that match everything or nothing, and the one that scales another query's
 * scores. A query builds a weight, and the weight builds a scorer per segment or answers counts
 * and explanations directly. Boosts travel down as an argument: BoostWeight multiplies its factor
 * into the one it receives, and the innermost scorer applies the product.
 */
#include "text_engine/core/query/all_query.h"

#include <fmt/format.h>

#include "text_engine/core/query/float_text.h"

namespace brennox::query {

// ---- AllScorer

size_t AllScorer::fill_buffer(docset::DocBuffer buffer) {
  if (doc_ == TERMINATED) return 0;
  // The strict comparison leaves doc_ on a real document after the jump. With max_doc_ 100 the
  // first call gives 0 to 63 and moves to 64; the last 36 take the general path, which also
  // handles exactly 64 remaining.
  if (doc_ + docset::DOC_BUFFER_LEN < max_doc_) {
    for (uint32_t i = 0; i < docset::DOC_BUFFER_LEN; ++i) buffer[i] = doc_ + i;
    doc_ += docset::DOC_BUFFER_LEN;
    return docset::DOC_BUFFER_LEN;
  }
  return docset::default_fill_buffer(*this, buffer);
}

// Counts from the current document, not from 0, and uses the scorer up: at document 57 of 130 it
// returns 73, and a second call returns 0.
uint32_t AllScorer::count_including_deleted() {
  if (doc_ == TERMINATED) return 0;
  uint32_t n = max_doc_ - doc_;
  doc_ = TERMINATED;
  return n;
}

// ---- AllWeight / AllQuery

Result<BoxedScorer> AllWeight::scorer(const index::SegmentReader& reader, float boost) const {
  return BoxedScorer(
      std::make_unique<BoostScorer<AllScorer>>(AllScorer(segment_access::max_doc(reader)), boost));
}

Result<Explanation> AllWeight::explain(const index::SegmentReader& reader, DocId doc) const {
  if (doc >= segment_access::max_doc(reader)) return kovadb::unexpected(does_not_match(doc));
  // The value leaves out any boost; BoostWeight::explain multiplies it in.
  return Explanation("AllQuery", 1.0f);
}

Result<uint32_t> AllWeight::count(const index::SegmentReader& reader) const {
  uint32_t max_doc = segment_access::max_doc(reader);
  const fastfield::AliveBitSet* alive = segment_access::alive_bitset(reader);
  // With no alive bitset nothing is deleted, so max_doc is the answer without a scan.
  if (alive == nullptr) return max_doc;
  AllScorer all(max_doc);
  return all.count(*alive);
}

Result<std::unique_ptr<Weight>> AllQuery::weight(EnableScoring) const {
  return std::unique_ptr<Weight>(std::make_unique<AllWeight>());
}

// ---- EmptyWeight / EmptyQuery

Result<BoxedScorer> EmptyWeight::scorer(const index::SegmentReader&, float) const {
  return BoxedScorer(std::make_unique<EmptyScorer>());
}

Result<Explanation> EmptyWeight::explain(const index::SegmentReader&, DocId doc) const {
  return kovadb::unexpected(does_not_match(doc));
}

Result<uint32_t> EmptyWeight::count(const index::SegmentReader&) const { return 0u; }

Result<void> EmptyWeight::for_each(const index::SegmentReader&, ForEachCallback) const {
  return {};
}

Result<void> EmptyWeight::for_each_no_score(const index::SegmentReader&,
                                            ForEachNoScoreCallback callback) const {
  // One call with an empty span, unlike for_each, which makes none; callbacks must accept zero
  // ids.
  callback(std::span<const DocId>());
  return {};
}

Result<void> EmptyWeight::for_each_pruning(float, const index::SegmentReader&,
                                           PruningCallback) const {
  return {};
}

Result<std::unique_ptr<Weight>> EmptyQuery::weight(EnableScoring) const {
  return std::unique_ptr<Weight>(std::make_unique<EmptyWeight>());
}

Result<uint64_t> EmptyQuery::count(const core::Searcher&) const { return uint64_t{0}; }

// ---- BoostWeight / BoostQuery

Result<BoxedScorer> BoostWeight::scorer(const index::SegmentReader& reader, float boost) const {
  // For factors 2 around 3 and an outer boost of 1, the inner scorer is built once with 6, with no
  // extra wrapper per level.
  return weight_->scorer(reader, boost * boost_);
}

Result<Explanation> BoostWeight::explain(const index::SegmentReader& reader, DocId doc) const {
  // A document that does not match returns the inner error unchanged.
  KOVA_ASSIGN_OR_RETURN(Explanation inner, weight_->explain(reader, doc));
  // The inner value has to be read before inner is moved into the details.
  Explanation e(fmt::format("Boost x{} of ...", float_text(boost_)), inner.value() * boost_);
  e.add_detail(std::move(inner));
  return e;
}

Result<uint32_t> BoostWeight::count(const index::SegmentReader& reader) const {
  return weight_->count(reader);
}

std::unique_ptr<Query> BoostQuery::box_clone() const {
  // Clones the wrapped query as well, so the copy shares no ownership with this one.
  return std::make_unique<BoostQuery>(query_->box_clone(), boost_);
}

std::string BoostQuery::fmt() const {
  return fmt::format("Boost(query={}, boost={})", query_->fmt(), float_text(boost_));
}

Result<std::unique_ptr<Weight>> BoostQuery::weight(EnableScoring enable_scoring) const {
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<Weight> inner, query_->weight(enable_scoring));
  // Without scoring the factor has no effect on which documents match, so the extra layer is
  // dropped.
  if (!enable_scoring.is_scoring_enabled()) return inner;
  return std::unique_ptr<Weight>(std::make_unique<BoostWeight>(std::move(inner), boost_));
}

}  // namespace brennox::query
