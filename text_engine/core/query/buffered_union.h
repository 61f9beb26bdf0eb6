// BufferedUnionScorer: every document that at least one sub-scorer matches.
//
// The matches of a window of 4096 consecutive ids are gathered into 64 bit words (and, when
// scoring, 4096 per-document combiners), then handed out in order, so each sub-scorer runs in
// a tight loop once per window instead of once per document. Sub-scorers are held by value
// (concrete cursors, called without virtual dispatch) or as owned Scorer pointers. A
// document's score adds the sub-scores in the order the sub-scorers were given.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "text_engine/common/bitset.h"
#include "text_engine/core/query/score_combiner.h"
#include "text_engine/core/query/scorer.h"

namespace brennox::query {

inline constexpr uint32_t kUnionWindowLen = 4096;  // documents per window
inline constexpr size_t kUnionWindowWords = kUnionWindowLen / 64;

template <typename TScorer, ScoreCombiner Combiner>
class BufferedUnionScorer final : public ScorerBase<BufferedUnionScorer<TScorer, Combiner>> {
 public:
  // Positioned on the first document, or on TERMINATED when no sub-scorer has one.
  template <typename Factory>
  static std::unique_ptr<BufferedUnionScorer> build(std::vector<TScorer> scorers,
                                                    Factory&& combiner_factory) {
    return std::unique_ptr<BufferedUnionScorer>(
        new BufferedUnionScorer(std::move(scorers), combiner_factory()));
  }
  static std::unique_ptr<BufferedUnionScorer> build(std::vector<TScorer> scorers) {
    return build(std::move(scorers), [] { return Combiner{}; });
  }

  DocId advance() override {
    if (drain()) return current_doc_;
    if (!refill()) {
      current_doc_ = TERMINATED;
      return TERMINATED;
    }
    drain();
    return current_doc_;
  }

  DocId seek(DocId target) override;
  DocId doc() const override { return current_doc_; }
  uint32_t size_hint() const override {
    uint32_t hint = 0;
    for (const TScorer& s : scorers_) {
      if (docset::deref(s).doc() != TERMINATED) hint = std::max(hint, docset::deref(s).size_hint());
    }
    return hint;
  }
  uint32_t count_including_deleted() override;
  float score() override { return current_score_; }
  bool damaged() override {
    return dropped_damaged_ ||
           std::any_of(scorers_.begin(), scorers_.end(), [](TScorer& s) { return damaged_of(s); });
  }

 private:
  static constexpr bool kKeepsScores = Combiner::kScoring || !std::is_empty_v<Combiner>;

  BufferedUnionScorer(std::vector<TScorer> scorers, Combiner proto)
      : scorers_(std::move(scorers)), window_(new common::TinySet[kUnionWindowWords]()) {
    drop_exhausted();
    if constexpr (kKeepsScores) {
      window_scores_.reset(new Combiner[kUnionWindowLen]);
      std::fill_n(window_scores_.get(), kUnionWindowLen, proto);
    }
    if (!refill()) {
      current_doc_ = TERMINATED;
    } else {
      advance();
    }
  }

  void clear_slot(uint32_t delta) {
    if constexpr (kKeepsScores) window_scores_[delta].clear();
  }

  // Removes the exhausted sub-scorers in one pass and keeps the others in order, so that a
  // document's score always adds its sub-scores in the order the sub-scorers were given
  // (block-max WAND adds them in that order too).
  void drop_exhausted() {
    std::erase_if(scorers_, [this](TScorer& s) {
      if (docset::deref(s).doc() != TERMINATED) return false;
      dropped_damaged_ = dropped_damaged_ || damaged_of(s);
      return true;
    });
    exhausted_ = 0;
  }
  // An exhausted sub-scorer stays in place (it matches nothing more) until they make up half of
  // the list: removing each one at once would move all those after it, a cost that grows with
  // the square of the number of sub-scorers.
  void note_exhausted(size_t count) {
    exhausted_ += count;
    if (exhausted_ * 2 > scorers_.size()) drop_exhausted();
  }

  // Hands out the next buffered document; false when the window is drained.
  bool drain() {
    while (word_cursor_ < kUnionWindowWords) {
      uint64_t& word = window_[word_cursor_].bits;
      if (word != 0) {
        uint32_t b = static_cast<uint32_t>(std::countr_zero(word));
        word &= word - 1;
        uint32_t delta = static_cast<uint32_t>(word_cursor_) * 64 + b;
        current_doc_ = window_start_ + delta;
        if constexpr (kKeepsScores) {
          current_score_ = window_scores_[delta].score();
          window_scores_[delta].clear();
        } else {
          current_score_ = Combiner{}.score();
        }
        return true;
      }
      ++word_cursor_;
    }
    return false;
  }

  // Loads the window starting at the smallest sub-scorer document.
  bool refill() {
    DocId m = TERMINATED;
    for (const TScorer& s : scorers_) m = std::min(m, docset::deref(s).doc());
    if (m == TERMINATED) return false;
    window_start_ = m;
    current_doc_ = m;
    word_cursor_ = 0;
    size_t exhausted = 0;
    for (TScorer& scorer : scorers_) {
      auto& s = docset::deref(scorer);
      DocId d = s.doc();
      // A document below the window's start (damaged postings going backwards) ends the
      // sub-scorer's part of this window as one beyond it does: it is never written outside.
      while (d - m < kUnionWindowLen) {
        uint32_t delta = d - m;
        window_[delta / 64].bits |= uint64_t{1} << (delta % 64);
        if constexpr (kKeepsScores) window_scores_[delta].update(s);
        d = s.advance();
        if (d == TERMINATED) {
          ++exhausted;
          break;
        }
      }
    }
    note_exhausted(exhausted);
    return true;
  }

  std::vector<TScorer> scorers_;
  std::unique_ptr<common::TinySet[]> window_;
  std::unique_ptr<Combiner[]> window_scores_;  // null when the combiner keeps no data
  size_t exhausted_ = 0;                       // exhausted sub-scorers still in scorers_
  size_t word_cursor_ = kUnionWindowWords;
  DocId window_start_ = 0;
  DocId current_doc_ = 0;
  float current_score_ = 0.0f;
  bool dropped_damaged_ = false;  // an exhausted sub-scorer had met damage
};

template <typename TScorer, ScoreCombiner Combiner>
DocId BufferedUnionScorer<TScorer, Combiner>::seek(DocId target) {
  if (current_doc_ >= target) return current_doc_;
  uint32_t gap = target - window_start_;
  if (gap < kUnionWindowLen) {
    // Inside the window: drop the words before the target's word; the sub-scorers stay.
    size_t c = gap / 64;
    for (size_t w = word_cursor_; w < c; ++w) {
      window_[w].bits = 0;
      if constexpr (kKeepsScores) {
        for (uint32_t slot = static_cast<uint32_t>(w) * 64; slot < (w + 1) * 64; ++slot) {
          window_scores_[slot].clear();
        }
      }
    }
    word_cursor_ = std::max(word_cursor_, c);
    DocId doc = current_doc_;
    while (doc < target) doc = advance();
    return doc;
  }
  for (size_t w = 0; w < kUnionWindowWords; ++w) window_[w].bits = 0;
  if constexpr (kKeepsScores) {
    for (uint32_t slot = 0; slot < kUnionWindowLen; ++slot) window_scores_[slot].clear();
  }
  size_t exhausted = 0;
  for (TScorer& scorer : scorers_) {
    auto& s = docset::deref(scorer);
    if (s.doc() < target && s.seek(target) == TERMINATED) ++exhausted;
  }
  note_exhausted(exhausted);
  if (!refill()) {
    current_doc_ = TERMINATED;
    return TERMINATED;
  }
  return advance();
}

template <typename TScorer, ScoreCombiner Combiner>
uint32_t BufferedUnionScorer<TScorer, Combiner>::count_including_deleted() {
  if (current_doc_ == TERMINATED) return 0;
  uint32_t count = 1;
  for (size_t w = 0; w < kUnionWindowWords; ++w) {
    if (w >= word_cursor_) count += window_[w].len();
    window_[w].bits = 0;
  }
  while (refill()) {
    for (size_t w = 0; w < kUnionWindowWords; ++w) {
      count += window_[w].len();
      window_[w].bits = 0;
    }
  }
  word_cursor_ = kUnionWindowWords;
  current_doc_ = TERMINATED;
  return count;
}

extern template class BufferedUnionScorer<BoxedScorer, SumCombiner>;
extern template class BufferedUnionScorer<BoxedScorer, DoNothingCombiner>;

}  // namespace brennox::query
