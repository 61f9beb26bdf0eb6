// TermScorer: the BM25 cursor over one term's postings in one segment. Besides the scorer
// operations it exposes the skip position of its postings (the current block's last document,
// moving to a later block without decoding it, the block's score bound), on which the
// block-max pruning of single terms and of term unions is built.
//
// Damaged postings never make it read field norms out of bounds: a document at or beyond the
// segment's document count (checked as the cursor reaches it, and for every document of a final
// block whose bound is computed) ends the cursor at TERMINATED with corrupted() set, as postings
// do when their bytes end on damage. The weight that ran the cursor turns that into a
// DataCorruption error.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "text_engine/core/fieldnorm/fieldnorm.h"
#include "text_engine/core/postings/segment_postings.h"
#include "text_engine/core/query/bm25.h"
#include "text_engine/core/query/scorer.h"
#include "text_engine/core/query/weight.h"

namespace brennox::query {

class TermScorer final : public ScorerBase<TermScorer> {
 public:
  // `fieldnorm_reader` covers the segment's documents (a constant reader for fields without
  // norms); `bm25_weight` is already boosted. Stands on the postings' first document.
  // `max_doc` bounds the documents further when the norms cover more than the segment.
  // `entry_average` is the average field length with which the segment's writer chose the
  // block-max entries of its skip data (the segment's own); by default the weight's.
  TermScorer(postings::SegmentPostings postings, fieldnorm::FieldNormReader fieldnorm_reader,
             Bm25Weight bm25_weight, uint32_t max_doc = UINT32_MAX,
             std::optional<float> entry_average = std::nullopt);

  DocId advance() override {
    const DocId d = postings_.advance();
    if (d >= max_doc_) [[unlikely]]
      return past_end(d);
    return d;
  }
  DocId seek(DocId target) override {
    const DocId d = postings_.seek(target);
    if (d >= max_doc_) [[unlikely]]
      return past_end(d);
    return d;
  }
  DocId doc() const override { return postings_.doc(); }
  // Moves on to entry i of the decoded block (or the next block's first document when i is
  // 128), with the checks of advance(). REQUIRES: postings().block_cursor() <= i <= 128.
  DocId advance_to_entry(size_t i) {
    const DocId d = postings_.advance_to_entry(i);
    if (d >= max_doc_) [[unlikely]]
      return past_end(d);
    return d;
  }
  // The documents whose field norms this scorer may read: a later posting is damage.
  uint32_t max_doc() const { return max_doc_; }
  // The term's document frequency in the segment, deleted documents included.
  uint32_t size_hint() const override { return postings_.size_hint(); }
  float score() override {
    return bm25_weight_.score(fieldnorm_reader_.fieldnorm_id(postings_.doc()),
                              postings_.term_freq());
  }

  // The Explanation of the current document's score. REQUIRES: doc() is not TERMINATED.
  Explanation explain() const;

  // The last document of the block at the postings' skip position; TERMINATED on the final
  // block.
  DocId block_last_doc() const {
    return postings_.block_postings().skip_reader().last_doc_in_block();
  }
  // Moves the skip position, by skip entries alone, to the first block whose last document is
  // >= target. Never decodes a block and never changes doc(); the next seek enters the block.
  void seek_block(DocId target) { postings_.block_postings().seek_block(target); }
  // An upper bound of the scores of the block at the skip position. Postings that decode no
  // frequencies score every document with frequency 1, which their skip entries do not bound:
  // they answer the weight's overall bound. A skip entry names the block's best (field norm,
  // frequency) pair under the segment's average field length; when the weight's average
  // differs, the pair's score no longer bounds the block, and a bound that holds for both
  // averages is taken instead.
  float block_max_score() {
    if (const auto& cached = postings_.block_postings().cached_block_max_score()) return *cached;
    return compute_block_max_score();
  }
  // An upper bound of the scores from the block at the skip position through the block that
  // holds `last`: block_max_score() and, read from skip entries alone, the bound of every later
  // full block up to it (the overall bound once the final block or damage is reached).
  float block_max_score_through(DocId last);
  // The last document of the block `ahead` blocks after the one at the skip position, from
  // skip entries alone: TERMINATED once the final block (or damage) is reached.
  DocId block_last_doc_ahead(uint32_t ahead) const;
  // The overall bound of every score of this scorer.
  float max_score() const { return bm25_weight_.max_score(); }

  // Whether the postings decode term frequencies (rather than none or skipped ones).
  bool decodes_freqs() const {
    return postings_.block_postings().freq_reading_option() ==
           postings::FreqReadingOption::kReadFreq;
  }
  // Whether the walk met damaged postings (and ended early at TERMINATED).
  bool corrupted() const { return corrupted_ || postings_.corrupted(); }
  bool damaged() override { return corrupted(); }
  // The postings blocks decoded so far.
  uint32_t blocks_decoded() const {
    return blocks_decoded_before_ + postings_.block_postings().blocks_decoded();
  }

  const postings::SegmentPostings& postings() const { return postings_; }
  postings::SegmentPostings& postings() { return postings_; }
  const fieldnorm::FieldNormReader& fieldnorm_reader() const { return fieldnorm_reader_; }
  const Bm25Weight& bm25_weight() const { return bm25_weight_; }

 private:
  // `d` is at or beyond max_doc: TERMINATED, or damage that ends the cursor.
  DocId past_end(DocId d);
  void mark_corrupted();
  float compute_block_max_score();
  // The bound of a full block from its skip entry's pair.
  float entry_bound(uint8_t fieldnorm_id, uint32_t term_freq) const;

  postings::SegmentPostings postings_;
  fieldnorm::FieldNormReader fieldnorm_reader_;
  Bm25Weight bm25_weight_;
  uint32_t max_doc_;  // the segment's documents that the field-norm reader covers
  bool corrupted_ = false;
  uint32_t blocks_decoded_before_ = 0;  // by postings dropped on damage
  // Set when the skip entries were chosen under another average field length than the
  // weight's: max(1, the weight's average / it), 0 when unusable, and K1 (1 - B + B l / it)
  // as entry_k0_ + entry_k1_ l.
  bool relaxed_entries_ = false;
  double entry_stretch_ = 0.0;
  double entry_k0_ = 0.0;
  double entry_k1_ = 0.0;
};

// DataCorruption: the error of a weight whose term postings turned out damaged while it ran.
BrennoxError damaged_postings();

// What a pruned walk did: documents whose score it computed, postings blocks it decoded.
struct PruningStats {
  uint64_t scored = 0;
  uint64_t blocks_decoded = 0;
};

// Single-term block-max pruning: offers the documents scoring strictly above the threshold,
// taking the callback's result as the new threshold, and passes over every block whose bound
// is not at least the threshold (a NaN bound included) without decoding it. `stats`, when
// given, receives what the walk did.
void for_each_pruning_term(TermScorer& scorer, float threshold, PruningCallback callback,
                           PruningStats* stats = nullptr);

}  // namespace brennox::query
