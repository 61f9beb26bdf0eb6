/*
 * Walks the documents that hold the phrase and keeps those where an expansion of the prefix stands
 * right after it. The phrase side is either single_ or phrase_, chosen once in make; settle moves
 * it forward until matches_prefix finds a shared position. Phrase and expansion positions are
 * shifted so that a match shows as equal numbers. The suffix postings move forward with the
 * document and do not go back.
 */
#include "text_engine/core/query/phrase_prefix_scorer.h"

#include <algorithm>

#include "src/common/check.h"
#include "text_engine/core/query/const_scorer.h"

namespace brennox::query {

PhrasePrefixScorer PhrasePrefixScorer::make(std::vector<PhraseScorer::Pair> phrase_pairs,
                                            std::optional<Bm25Weight> bm25,
                                            fieldnorm::FieldNormReader fieldnorm_reader,
                                            std::vector<postings::SegmentPostings> suffixes,
                                            uint64_t prefix_offset) {
  KOVA_CHECK(!phrase_pairs.empty(), "PhrasePrefixScorer must have at least two terms");
  uint64_t max_offset = prefix_offset;
  for (const auto& p : phrase_pairs) max_offset = std::max(max_offset, p.first);
  PhrasePrefixScorer s;
  if (phrase_pairs.size() == 1) {
    uint64_t o = phrase_pairs[0].first;
    // With the term at offset 0 and the prefix at 1 the shift is 1: the term at position 4 gives
    // 5, where the expansion must stand. The prefix offset must not be below the term's, or the
    // subtraction wraps.
    s.single_.emplace(
        Single{static_cast<uint32_t>(prefix_offset - o), std::move(phrase_pairs[0].second), {}});
    s.single_->positions.reserve(100);
  } else {
    // Extra offset 1 moves the phrase's positions one past its last term: offsets 0 and 1 at
    // positions 4 and 5 both give 6, the place of the next word.
    s.phrase_.emplace(PhraseScorer::new_with_offset(std::move(phrase_pairs), std::move(bm25),
                                                    std::move(fieldnorm_reader), 0, 1));
  }
  s.suffixes_ = std::move(suffixes);
  s.suffix_offset_ = static_cast<uint32_t>(max_offset - prefix_offset);
  s.suffix_positions_.reserve(100);
  s.settle(s.doc());
  return s;
}

bool PhrasePrefixScorer::matches_prefix() {
  const DocId d = doc();
  const std::vector<uint32_t>* ends;
  if (single_) {
    // Empty means not loaded for this document yet; the append would otherwise double the list on
    // a repeated call.
    if (single_->positions.empty()) {
      single_->postings.append_positions_with_offset(single_->position_offset, single_->positions);
    }
    ends = &single_->positions;
  } else {
    ends = &phrase_->get_intersection();
  }
  uint32_t count = 0;
  for (postings::SegmentPostings& suffix : suffixes_) {
    // This expansion is already past d, so it cannot match here; it waits for a later document.
    if (suffix.doc() > d) continue;
    if (suffix.seek(d) != d) continue;
    suffix_positions_.clear();
    suffix.append_positions_with_offset(suffix_offset_, suffix_positions_);
    count += intersection_count(*ends, suffix_positions_);
  }
  phrase_count_ = count;
  return count > 0;
}

DocId PhrasePrefixScorer::settle(DocId doc) {
  for (;;) {
    if (doc == TERMINATED) return TERMINATED;
    if (matches_prefix()) return doc;
    if (single_) {
      // Dropped before the move, so that matches_prefix loads the next document's positions.
      single_->positions.clear();
      doc = single_->postings.advance();
    } else {
      doc = phrase_->advance();
    }
  }
}

DocId PhrasePrefixScorer::advance() {
  if (single_) {
    single_->positions.clear();
    return settle(single_->postings.advance());
  }
  return settle(phrase_->advance());
}

DocId PhrasePrefixScorer::seek(DocId target) {
  if (single_) {
    if (single_->postings.doc() < target) single_->positions.clear();
    return settle(single_->postings.seek(target));
  }
  return settle(phrase_->seek(target));
}

bool PhrasePrefixScorer::corrupted() {
  if (phrase_ ? phrase_->corrupted() : single_->postings.corrupted()) return true;
  for (const postings::SegmentPostings& s : suffixes_) {
    if (s.corrupted()) return true;
  }
  return false;
}

float PhrasePrefixScorer::score() {
  if (single_) return single_->positions.empty() ? 0.0f : 1.0f;
  return phrase_->score();
}

Result<std::vector<postings::SegmentPostings>> expand_prefix(const termdict::TermDictionary& dict,
                                                             std::string_view prefix,
                                                             uint32_t max_expansions,
                                                             OpenPositionPostings open) {
  termdict::TermStreamerBuilder builder = dict.range();
  builder.ge(prefix);
  std::optional<std::string> end = prefix_end(prefix);
  if (end) builder.lt(*end);
  KOVA_ASSIGN_OR_RETURN(termdict::TermStreamer stream, builder.into_stream());
  std::vector<postings::SegmentPostings> suffixes;
  suffixes.reserve(max_expansions);
  for (;;) {
    KOVA_ASSIGN_OR_RETURN(bool more, stream.advance());
    // The cap is tested after the advance, so a cap of 0 gives an empty list.
    if (!more || suffixes.size() >= max_expansions) break;
    KOVA_ASSIGN_OR_RETURN(postings::SegmentPostings p, open(stream.value()));
    suffixes.push_back(std::move(p));
  }
  return suffixes;
}

}  // namespace brennox::query
