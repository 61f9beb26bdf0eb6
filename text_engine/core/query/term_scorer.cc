#include "text_engine/core/query/term_scorer.h"

#include <algorithm>
#include <cmath>

namespace brennox::query {

namespace {
// Field norms read with a bounds check, for the documents of a block the cursor has not reached.
struct CheckedNorms {
  const fieldnorm::FieldNormReader& reader;
  uint32_t max_doc;
  mutable bool out_of_bounds = false;

  uint8_t fieldnorm_id(uint32_t doc) const {
    if (doc >= max_doc) {
      out_of_bounds = true;
      return 0;
    }
    return reader.fieldnorm_id(doc);
  }
};
}  // namespace

TermScorer::TermScorer(postings::SegmentPostings postings,
                       fieldnorm::FieldNormReader fieldnorm_reader, Bm25Weight bm25_weight,
                       uint32_t max_doc)
    : postings_(std::move(postings)), fieldnorm_reader_(std::move(fieldnorm_reader)),
      bm25_weight_(std::move(bm25_weight)),
      max_doc_(std::min(max_doc, fieldnorm_reader_.num_docs())) {
  const DocId d = postings_.doc();
  if (d >= max_doc_) past_end(d);
}

DocId TermScorer::past_end(DocId d) {
  if (d == TERMINATED) return d;
  mark_corrupted();
  return TERMINATED;
}

void TermScorer::mark_corrupted() {
  corrupted_ = true;
  postings_ = postings::SegmentPostings::empty();
}

float TermScorer::block_max_score() {
  if (!decodes_freqs()) return bm25_weight_.max_score();
  CheckedNorms norms{fieldnorm_reader_, max_doc_};
  const float bound = postings_.block_postings().block_max_score(norms, bm25_weight_);
  if (norms.out_of_bounds) [[unlikely]] {
    mark_corrupted();
    return 0.0f;
  }
  return bound;
}

float TermScorer::term_score_bound() const {
  if (!decodes_freqs()) return bm25_weight_.max_score();
  postings::BlockSegmentPostings blocks = postings_.block_postings();
  CheckedNorms norms{fieldnorm_reader_, max_doc_};
  float bound = 0.0f;
  for (;;) {
    const postings::SkipReader& skip = blocks.skip_reader();
    if (skip.is_final_block()) blocks.load_block();
    const float b = blocks.block_max_score(norms, bm25_weight_);
    // A NaN bound, or damage met on the way, leaves the weight's own bound.
    if (std::isnan(b) || norms.out_of_bounds || blocks.corrupted()) {
      return bm25_weight_.max_score();
    }
    bound = std::max(bound, b);
    if (skip.is_final_block()) return bound;
    blocks.seek_block(skip.last_doc_in_block() + 1);
  }
}

Explanation TermScorer::explain() const {
  return bm25_weight_.explain(fieldnorm_reader_.fieldnorm_id(postings_.doc()),
                              postings_.term_freq());
}

BrennoxError damaged_postings() {
  return BrennoxError::data_corruption(error::DataCorruption::comment_only(
      "the postings of a term hold damaged bytes or documents beyond the segment"));
}

void for_each_pruning_term(TermScorer& scorer, float threshold, PruningCallback callback) {
  DocId d = scorer.doc();
  for (;;) {
    while (!(scorer.block_max_score() >= threshold)) {
      const DocId last = scorer.block_last_doc();
      if (last == TERMINATED) return;
      d = last + 1;
      scorer.seek_block(d);
    }
    d = scorer.seek(d);
    if (d == TERMINATED) return;
    for (;;) {
      const float score = scorer.score();
      if (score > threshold) threshold = callback(d, score);
      if (d == scorer.block_last_doc()) break;
      d = scorer.advance();
      if (d == TERMINATED) return;
    }
    d = d + 1;
    scorer.seek_block(d);
  }
}

}  // namespace brennox::query
