// Explicit instantiations of the merging scorers over owned Scorer pointers, and
// intersect_scorers.
#include <algorithm>

#include "text_engine/core/query/all_query.h"
#include "text_engine/core/query/buffered_union.h"
#include "text_engine/core/query/disjunction.h"
#include "text_engine/core/query/intersection.h"
#include "text_engine/core/query/term_scorer.h"

namespace brennox::query {

template class BufferedUnionScorer<BoxedScorer, SumCombiner>;
template class BufferedUnionScorer<BoxedScorer, DoNothingCombiner>;
template class Disjunction<SumCombiner>;
template class Disjunction<DoNothingCombiner>;
template class Intersection<BoxedScorer>;
// The form intersect_scorers builds when its two leading scorers are both TermScorers.
template class Intersection<TermScorer, BoxedScorer>;
template class Exclude<BoxedScorer, BoxedScorer>;
template class RequiredOptionalScorer<BoxedScorer, BoxedScorer, SumCombiner>;
template class RequiredOptionalScorer<BoxedScorer, BoxedScorer, DoNothingCombiner>;

// A single scorer is handed back unchanged, without being moved to another document.
BoxedScorer intersect_scorers(std::vector<BoxedScorer> scorers) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers[0]);
  // Puts the smallest hints in front; equal hints keep the caller's order. A hint need not be a
  // match count: RangeDocSet gives the documents its column covers, so it can sort late though it
  // matches little.
  std::stable_sort(scorers.begin(), scorers.end(), [](const BoxedScorer& a, const BoxedScorer& b) {
    return a->size_hint() < b->size_hint();
  });
  if (align_on_common_doc(scorers) == TERMINATED) {
    // Damage is asked for after the alignment, which may be what ran into it. Passing it on keeps
    // an intersection cut short by damaged postings from looking like one without matches.
    return std::make_unique<EmptyScorer>(
        std::any_of(scorers.begin(), scorers.end(), [](BoxedScorer& s) { return s->damaged(); }));
  }
  // Two sparsest term scorers are held by value and called directly.
  if (downcast_ref<TermScorer>(*scorers[0]) != nullptr &&
      downcast_ref<TermScorer>(*scorers[1]) != nullptr) {
    // Both types were tested before either scorer is moved, so a mixed pair reaches the boxed form
    // below intact.
    TermScorer first = std::move(*downcast_owned<TermScorer>(scorers[0]));
    TermScorer second = std::move(*downcast_owned<TermScorer>(scorers[1]));
    scorers.erase(scorers.begin(), scorers.begin() + 2);
    return std::make_unique<Intersection<TermScorer, BoxedScorer>>(
        std::move(first), std::move(second), std::move(scorers));
  }
  BoxedScorer first = std::move(scorers[0]);
  BoxedScorer second = std::move(scorers[1]);
  // The first two slots have given up their scorers and must go before the rest is passed on. With
  // exactly two inputs the rest is empty.
  scorers.erase(scorers.begin(), scorers.begin() + 2);
  return std::make_unique<Intersection<BoxedScorer>>(std::move(first), std::move(second),
                                                     std::move(scorers));
}

}  // namespace brennox::query
