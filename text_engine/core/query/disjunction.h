// Disjunction: every document that at least `required_matches` sub-scorers match, the
// sub-scorers kept in a binary heap ordered by their current document.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "text_engine/core/query/score_combiner.h"
#include "text_engine/core/query/scorer.h"

namespace brennox::query {

template <ScoreCombiner Combiner>
class Disjunction final : public ScorerBase<Disjunction<Combiner>> {
 public:
  // Positioned on the first document. With more required matches than sub-scorers it stays
  // on TERMINATED and never moves them. A minimum of 0 is taken as 1: every document that
  // some sub-scorer yields.
  Disjunction(std::vector<BoxedScorer> scorers, Combiner combiner, size_t required_matches)
      : required_matches_(std::max<size_t>(required_matches, 1)), combiner_(combiner) {
    heap_.reserve(scorers.size());
    for (BoxedScorer& s : scorers) {
      DocId d = s->doc();
      heap_.push_back(Wrapper{std::move(s), d});
    }
    for (size_t i = heap_.size() / 2; i-- > 0;) sink_build(i);
    if (required_matches_ <= heap_.size()) advance();
  }

  DocId advance() override {
    size_t matches = 0;
    for (;;) {
      if (heap_.empty()) {
        if (matches < required_matches_) current_doc_ = TERMINATED;
        current_score_ = combiner_.score();
        return current_doc_;
      }
      Wrapper w = pop();
      if (w.doc == TERMINATED) {  // leaves the disjunction for good
        dropped_damaged_ = dropped_damaged_ || w.scorer->damaged();
        continue;
      }
      if (w.doc != current_doc_) {
        if (matches >= required_matches_) {
          push(std::move(w));
          current_score_ = combiner_.score();
          return current_doc_;
        }
        current_doc_ = w.doc;
        matches = 0;
        combiner_.clear();
      }
      ++matches;
      combiner_.update(*w.scorer);
      w.doc = w.scorer->advance();
      push(std::move(w));
    }
  }

  DocId doc() const override { return current_doc_; }
  uint32_t size_hint() const override {
    uint32_t hint = 0;
    for (const Wrapper& w : heap_) hint = std::max(hint, w.scorer->size_hint());
    return hint;
  }
  float score() override { return current_score_; }
  bool damaged() override {
    return dropped_damaged_ ||
           std::any_of(heap_.begin(), heap_.end(), [](Wrapper& w) { return w.scorer->damaged(); });
  }

 private:
  struct Wrapper {
    BoxedScorer scorer;
    DocId doc;  // cached, so the heap never calls the sub-scorer to compare
  };

  // The child with the smaller doc, the right one when both are equal.
  size_t smaller_child(size_t i) const {
    size_t l = 2 * i + 1;
    size_t r = l + 1;
    if (r < heap_.size() && heap_[r].doc <= heap_[l].doc) return r;
    return l;
  }

  void sink_build(size_t i) {
    while (2 * i + 1 < heap_.size()) {
      size_t c = smaller_child(i);
      if (heap_[i].doc <= heap_[c].doc) return;
      std::swap(heap_[i], heap_[c]);
      i = c;
    }
  }

  void lift(size_t i) {
    while (i > 0) {
      size_t p = (i - 1) / 2;
      if (heap_[p].doc <= heap_[i].doc) return;
      std::swap(heap_[p], heap_[i]);
      i = p;
    }
  }

  void push(Wrapper w) {
    heap_.push_back(std::move(w));
    lift(heap_.size() - 1);
  }

  // The top; the last element goes to the top, sinks to the bottom level along the smaller
  // children, then is lifted.
  Wrapper pop() {
    Wrapper top = std::move(heap_.front());
    Wrapper last = std::move(heap_.back());
    heap_.pop_back();
    if (heap_.empty()) return top;
    heap_[0] = std::move(last);
    size_t i = 0;
    while (2 * i + 1 < heap_.size()) {
      size_t c = smaller_child(i);
      std::swap(heap_[i], heap_[c]);
      i = c;
    }
    lift(i);
    return top;
  }

  std::vector<Wrapper> heap_;
  size_t required_matches_;
  Combiner combiner_;
  DocId current_doc_ = TERMINATED;
  float current_score_ = 0.0f;
  bool dropped_damaged_ = false;
};

extern template class Disjunction<SumCombiner>;
extern template class Disjunction<DoNothingCombiner>;

}  // namespace brennox::query
