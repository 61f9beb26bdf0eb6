// PhraseScorer: the documents where the terms of a phrase occur at their relative positions,
// exactly or within a slop, scored by BM25 with the number of phrase occurrences as the term
// frequency. The two-list position procedures it is built from are exposed for the phrase
// prefix scorer and for tests.
//
// Positions are compared in a shifted frame: a term at phrase offset o, found at position p,
// yields p + T - o, T being the largest offset plus an extra offset; an exact occurrence of
// the phrase starting at s therefore yields s + T for every term.
//
// Thread safety: a scorer belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "text_engine/core/fieldnorm/fieldnorm.h"
#include "text_engine/core/postings/segment_postings.h"
#include "text_engine/core/query/bm25.h"
#include "text_engine/core/query/intersection.h"
#include "text_engine/core/query/scorer.h"

namespace brennox::query {

// ---- Two-list procedures over ascending position lists.

// Keeps in `left` the values also in `right` (compacted in place).
void intersection(std::vector<uint32_t>& left, const std::vector<uint32_t>& right);
uint32_t intersection_count(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right);
bool intersection_exists(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right);
// Pairs within `slop`; a match consumes every left value up to the right one.
uint32_t intersection_count_with_slop(const std::vector<uint32_t>& left,
                                      const std::vector<uint32_t>& right, uint32_t slop);
bool intersection_exists_with_slop(const std::vector<uint32_t>& left,
                                   const std::vector<uint32_t>& right, uint32_t slop);
// Matching with the slop already used by each left position carried along (a missing entry of
// `left_slops` counts as 0). In emit mode `left` and `left_slops` are replaced by the recorded
// positions and carried slops; the buffers are scratch space whose storage is reused.
uint32_t intersection_count_with_carrying_slop(std::vector<uint32_t>& left,
                                               std::vector<uint32_t>& left_slops,
                                               const std::vector<uint32_t>& right, uint32_t slop,
                                               bool emit, std::vector<uint32_t>& buffer_positions,
                                               std::vector<uint32_t>& buffer_slops);

// One term's postings whose positions come out shifted by `offset`.
class PostingsWithOffset final : public docset::DocSet {
 public:
  PostingsWithOffset(postings::SegmentPostings postings, uint32_t offset)
      : postings_(std::move(postings)), offset_(offset) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  uint32_t size_hint() const override { return postings_.size_hint(); }

  // Replaces `output` by the current document's shifted positions.
  void positions(std::vector<uint32_t>& output) {
    output.clear();
    postings_.append_positions_with_offset(offset_, output);
  }
  bool corrupted() const { return postings_.corrupted(); }

 private:
  postings::SegmentPostings postings_;
  uint32_t offset_;
};

class PhraseScorer final : public ScorerBase<PhraseScorer> {
 public:
  using Pair = std::pair<uint64_t, postings::SegmentPostings>;

  // Stands on the first match. `extra_offset` is 0 for a phrase, 1 inside the phrase prefix
  // scorer. REQUIRES: at least two pairs.
  static PhraseScorer new_with_offset(std::vector<Pair> pairs, std::optional<Bm25Weight> bm25,
                                      fieldnorm::FieldNormReader fieldnorm_reader, uint32_t slop,
                                      uint64_t extra_offset);

  PhraseScorer(PhraseScorer&&) noexcept = default;
  PhraseScorer& operator=(PhraseScorer&&) noexcept = default;

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return ended_ ? TERMINATED : common_docs_.doc(); }
  uint32_t size_hint() const override { return common_docs_.size_hint(); }
  float score() override;

  uint32_t phrase_count() const { return phrase_count_; }
  // The shifted positions common to all terms in the current document (exact match).
  const std::vector<uint32_t>& get_intersection();
  // Whether damaged postings (or a document beyond the segment) ended the walk early.
  bool corrupted();
  bool damaged() override { return corrupted(); }

 private:
  PhraseScorer(Intersection<PostingsWithOffset> common_docs, size_t num_terms,
               std::optional<Bm25Weight> bm25, fieldnorm::FieldNormReader fieldnorm_reader,
               uint32_t slop);

  PostingsWithOffset& docset_at(size_t k);
  bool phrase_match();
  // The next document where the phrase matches, from the intersection's current one.
  DocId settle(DocId doc);
  uint32_t count_last(bool exists_only);

  Intersection<PostingsWithOffset> common_docs_;
  size_t num_terms_;
  std::vector<uint32_t> left_positions_;
  std::vector<uint32_t> right_positions_;
  std::vector<uint32_t> left_slops_;
  std::vector<uint32_t> buffer_positions_;
  std::vector<uint32_t> buffer_slops_;
  uint32_t phrase_count_ = 0;
  fieldnorm::FieldNormReader fieldnorm_reader_;
  std::optional<Bm25Weight> bm25_;
  uint32_t slop_;
  bool ended_ = false;
  bool out_of_range_ = false;
};

}  // namespace brennox::query
