// PhrasePrefixScorer: the documents where an exact phrase is directly followed by one of the
// dictionary terms a prefix expands to. The phrase part is a single term's postings or a
// PhraseScorer (slop 0, extra offset 1); the expansions' positions are compared with the
// positions where the phrase ends.
//
// Thread safety: a scorer belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/common/function_ref.h"
#include "text_engine/core/query/phrase_scorer.h"
#include "text_engine/core/termdict/termdict.h"

namespace brennox::query {

class PhrasePrefixScorer final : public ScorerBase<PhrasePrefixScorer> {
 public:
  // Stands on the first match. With one phrase term the BM25 weight and the norms are not
  // used (every match scores 1.0). REQUIRES: at least one phrase pair ("PhrasePrefixScorer must
  // have at least two terms").
  static PhrasePrefixScorer make(std::vector<PhraseScorer::Pair> phrase_pairs,
                                 std::optional<Bm25Weight> bm25,
                                 fieldnorm::FieldNormReader fieldnorm_reader,
                                 std::vector<postings::SegmentPostings> suffixes,
                                 uint64_t prefix_offset);

  PhrasePrefixScorer(PhrasePrefixScorer&&) noexcept = default;
  PhrasePrefixScorer& operator=(PhrasePrefixScorer&&) noexcept = default;

  DocId advance() override;
  DocId seek(DocId target) override;
  DocId doc() const override { return phrase_ ? phrase_->doc() : single_->postings.doc(); }
  uint32_t size_hint() const override {
    return phrase_ ? phrase_->size_hint() : single_->postings.size_hint();
  }
  // Single term: 1.0. Phrase: the phrase's own BM25 score (its exact occurrence count as the
  // term frequency), 1.0 without BM25.
  float score() override;

  // Phrase-end positions followed by an expansion, summed over the expansions.
  uint32_t phrase_count() const { return phrase_count_; }
  // Whether the current document matches; sets phrase_count().
  bool matches_prefix();
  // Whether damaged postings ended the walk early.
  bool corrupted();
  bool damaged() override { return corrupted(); }

 private:
  struct Single {
    uint32_t position_offset;
    postings::SegmentPostings postings;
    std::vector<uint32_t> positions;
  };
  PhrasePrefixScorer() = default;
  DocId settle(DocId doc);

  std::optional<Single> single_;
  std::optional<PhraseScorer> phrase_;
  std::vector<postings::SegmentPostings> suffixes_;
  uint32_t suffix_offset_ = 0;
  uint32_t phrase_count_ = 0;
  std::vector<uint32_t> suffix_positions_;
};

// Opens a term's postings with positions.
using OpenPositionPostings =
    kovadb::FunctionRef<Result<postings::SegmentPostings>(const termdict::TermInfo&)>;

// The postings of the first `max_expansions` terms of `dict` (in byte order) that start with
// `prefix`. A failing stream is an I/O error.
Result<std::vector<postings::SegmentPostings>> expand_prefix(const termdict::TermDictionary& dict,
                                                             std::string_view prefix,
                                                             uint32_t max_expansions,
                                                             OpenPositionPostings open);

}  // namespace brennox::query
