// Score combiners: how a merging scorer folds the scores of the sub-scorers standing on one
// document. Compile-time policies; a fresh combiner is a value-initialised one.
//
// SumCombiner adds the sub-scores in the order the merging scorer calls update(), which each
// scorer fixes, so a document always gets the same f32 sum. DoNothingCombiner holds no data,
// never calls a sub-scorer's score() and reports 1.0.
#pragma once

#include <type_traits>

#include "text_engine/core/query/scorer.h"

namespace brennox::query {

struct SumCombiner {
  static constexpr bool kScoring = true;
  float sum = 0.0f;

  template <typename S>
  void update(S& scorer) {
    sum += score_of(scorer);
  }
  void clear() { sum = 0.0f; }
  float score() const { return sum; }
};

struct DoNothingCombiner {
  static constexpr bool kScoring = false;

  template <typename S>
  void update(S&) {}
  void clear() {}
  float score() const { return 1.0f; }
};

static_assert(std::is_empty_v<DoNothingCombiner>);

template <typename C>
concept ScoreCombiner = requires(C c, const C cc, Scorer& s) {
  c.update(s);
  c.clear();
  { cc.score() } -> std::convertible_to<float>;
  { C::kScoring } -> std::convertible_to<bool>;
};

}  // namespace brennox::query
