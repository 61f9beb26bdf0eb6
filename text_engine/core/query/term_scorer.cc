#include "text_engine/core/query/term_scorer.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "text_engine/core/fieldnorm/fieldnorm_table.h"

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
                       uint32_t max_doc, std::optional<float> entry_average)
    : postings_(std::move(postings)),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      bm25_weight_(std::move(bm25_weight)),
      max_doc_(std::min(max_doc, fieldnorm_reader_.num_docs())) {
  const float own = bm25_weight_.average_fieldnorm();
  if (entry_average && std::bit_cast<uint32_t>(*entry_average) != std::bit_cast<uint32_t>(own)) {
    relaxed_entries_ = true;
    const double a = *entry_average;
    if (std::isfinite(a) && a > 0.0 && std::isfinite(own) && own > 0.0f) {
      entry_stretch_ = std::max(1.0, static_cast<double>(own) / a);
      entry_k0_ = static_cast<double>(K1) * (1.0 - B);
      entry_k1_ = static_cast<double>(K1) * B / a;
    }
  }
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
  blocks_decoded_before_ = blocks_decoded();
  postings_ = postings::SegmentPostings::empty();
}

float TermScorer::compute_block_max_score() {
  // A weight that is not positive is bounded by its overall bound (0) alone.
  if (!decodes_freqs() || !(bm25_weight_.weight() > 0.0f)) return bm25_weight_.max_score();
  CheckedNorms norms{fieldnorm_reader_, max_doc_};
  const float bound = postings_.block_postings().block_max_score(
      norms, bm25_weight_, [this](uint8_t id, uint32_t tf) { return entry_bound(id, tf); });
  if (norms.out_of_bounds) [[unlikely]] {
    mark_corrupted();
    return 0.0f;
  }
  return bound;
}

float TermScorer::block_max_score_through(DocId last) {
  float best = block_max_score();
  const postings::SkipReader& at = postings_.block_postings().skip_reader();
  if (at.last_doc_in_block() >= last || at.is_final_block()) return best;
  // Without frequencies (or with a weight that is not positive) every block has the overall
  // bound, which block_max_score gave.
  if (!decodes_freqs() || !(bm25_weight_.weight() > 0.0f)) return best;
  postings::SkipReader ahead = at;
  while (ahead.last_doc_in_block() < last) {
    ahead.advance();
    if (ahead.corrupted() || ahead.is_final_block()) return std::max(best, max_score());
    best = std::max(best, entry_bound(ahead.block_max_fieldnorm_id(), ahead.block_max_term_freq()));
  }
  return best;
}

DocId TermScorer::block_last_doc_ahead(uint32_t ahead) const {
  postings::SkipReader at = postings_.block_postings().skip_reader();
  for (uint32_t k = 0; k < ahead && !at.is_final_block(); ++k) {
    at.advance();
    if (at.corrupted()) return TERMINATED;
  }
  return at.last_doc_in_block();
}

float TermScorer::entry_bound(uint8_t fieldnorm_id, uint32_t term_freq) const {
  // Frequency 0 is no pair: the writer had no field norms to choose one with.
  if (term_freq == 0) return bm25_weight_.max_score();
  // Under the writer's own average, the pair has the block's best ratio tf / (tf + cache),
  // and the score of that ratio is the block's best.
  if (!relaxed_entries_) return bm25_weight_.score(fieldnorm_id, term_freq);
  if (entry_stretch_ == 0.0) return bm25_weight_.max_score();
  // With K(l) = k1 (1 - b + b l / avg), every document of the block has tf / K_entry(l) at most
  // x = the pair's, and K_weight(l) >= K_entry(l) / stretch, so tf / K_weight(l) <= x stretch;
  // the score rises with that ratio. Computed in f64 with one division (x / (1 + x) with
  // x = tf stretch / K is tf stretch / (K + tf stretch)), with a margin for the f32 steps of
  // the writer's choice and of the scores.
  const double l = fieldnorm::id_to_fieldnorm(fieldnorm_id);
  const double k = entry_k0_ + entry_k1_ * l;
  const double x = static_cast<double>(term_freq) * entry_stretch_;
  const double bound = static_cast<double>(bm25_weight_.weight()) * (x / (k + x)) * (1.0 + 1e-5);
  return std::min(static_cast<float>(bound), bm25_weight_.max_score());
}

Explanation TermScorer::explain() const {
  return bm25_weight_.explain(fieldnorm_reader_.fieldnorm_id(postings_.doc()),
                              postings_.term_freq());
}

BrennoxError damaged_postings() {
  return BrennoxError::data_corruption(error::DataCorruption::comment_only(
      "the postings of a term hold damaged bytes or documents beyond the segment"));
}

namespace {
void prune_term(TermScorer& scorer, float threshold, PruningCallback callback, uint64_t& scored) {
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
      ++scored;
      if (score > threshold) threshold = callback(d, score);
      if (d == scorer.block_last_doc()) break;
      d = scorer.advance();
      if (d == TERMINATED) return;
    }
    d = d + 1;
    scorer.seek_block(d);
  }
}
}  // namespace

void for_each_pruning_term(TermScorer& scorer, float threshold, PruningCallback callback,
                           PruningStats* stats) {
  uint64_t scored = 0;
  const uint32_t blocks_before = scorer.blocks_decoded();
  prune_term(scorer, threshold, callback, scored);
  if (stats != nullptr) {
    stats->scored += scored;
    stats->blocks_decoded += scorer.blocks_decoded() - blocks_before;
  }
}

}  // namespace brennox::query
