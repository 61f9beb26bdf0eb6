#include "text_engine/core/query/block_wand.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace brennox::query {

namespace {

// A scorer of the working list, with its current document kept beside it: the steps compare
// documents far more often than they move a scorer.
struct TermScorerWithMaxScore {
  TermScorer* scorer;
  float score_bound;
  DocId doc;
};

using WorkingList = std::vector<TermScorerWithMaxScore>;

// A stable insertion sort: the list is short and nearly sorted, and nothing is allocated.
template <typename T, typename Less>
void stable_sort_small(std::vector<T>& list, Less less) {
  for (size_t i = 1; i < list.size(); ++i) {
    T x = list[i];
    size_t j = i;
    for (; j > 0 && less(x, list[j - 1]); --j) list[j] = list[j - 1];
    list[j] = x;
  }
}

void sort_by_doc(WorkingList& list) {
  stable_sort_small(list, [](const TermScorerWithMaxScore& a, const TermScorerWithMaxScore& b) {
    return a.doc < b.doc;
  });
}

// After the scorer at k moved forward: bubbles it to its place.
void restore_ordering(WorkingList& list, size_t k) {
  while (k + 1 < list.size() && list[k + 1].doc < list[k].doc) {
    std::swap(list[k], list[k + 1]);
    ++k;
  }
}

// Moves the last element into position i.
void swap_remove(WorkingList& list, size_t i) {
  list[i] = list.back();
  list.pop_back();
}

bool run(std::vector<TermScorer>& term_scorers, float threshold, PruningCallback callback,
         uint64_t& scored) {
  // Sums of bounds are added in document order, a document's score in input order; from three
  // terms on, f32 rounding could put the first below the second. The bounds are widened by
  // more than the rounding of either sum. Two terms add alike in both orders.
  const size_t n = term_scorers.size();
  const float widen = n <= 2 ? 1.0f : 1.0f + static_cast<float>(n) * 0x1p-21f;

  WorkingList list;
  list.reserve(n);
  for (TermScorer& s : term_scorers) list.push_back({&s, s.max_score(), s.doc()});
  sort_by_doc(list);
  std::vector<TermScorer*> on_pivot;
  on_pivot.reserve(n);

  for (;;) {
    // Pivot: the first position at which the running sum of the fixed bounds exceeds the
    // threshold.
    size_t p = list.size();
    float bound_sum = 0.0f;
    for (size_t i = 0; i < list.size(); ++i) {
      bound_sum += list[i].score_bound;
      if (bound_sum * widen > threshold) {
        p = i;
        break;
      }
    }
    if (p == list.size()) break;
    const DocId pivot = list[p].doc;
    if (pivot == TERMINATED) break;
    size_t pivot_len = p + 1;
    while (pivot_len < list.size() && list[pivot_len].doc == pivot) ++pivot_len;

    // Block check, from the skip entries of the pivot's blocks.
    float block_bound = -0.0f;
    bool ended = false;
    for (size_t i = 0; i < pivot_len; ++i) {
      TermScorer& s = *list[i].scorer;
      s.seek_block(pivot);
      block_bound += s.block_max_score();
      // A damaged block ends its cursor (and bounds it by 0).
      if (s.doc() == TERMINATED) [[unlikely]] {
        list[i].doc = TERMINATED;
        ended = true;
      }
    }
    if (ended) [[unlikely]] {
      // The ended cursor has no document to score or to move: the pivot is chosen again
      // without it.
      std::erase_if(list, [](const TermScorerWithMaxScore& t) { return t.doc == TERMINATED; });
      if (list.empty()) break;
      continue;
    }
    if (block_bound * widen <= threshold) {
      // Move one scorer past the pivot's blocks: the one with the largest fixed bound, the
      // highest position among equals.
      size_t c = pivot_len - 1;
      for (size_t j = pivot_len - 1; j-- > 0;) {
        if (list[j].score_bound > list[c].score_bound) c = j;
      }
      DocId target = TERMINATED;
      for (size_t i = 0; i < pivot_len; ++i) {
        target = std::min(target, list[i].scorer->block_last_doc());
      }
      if (target != TERMINATED) ++target;
      for (size_t i = pivot_len; i < list.size(); ++i) {
        if (list[i].doc <= target) target = list[i].doc;
      }
      list[c].doc = list[c].scorer->seek(target);
      restore_ordering(list, c);
      continue;
    }

    // Alignment of the scorers before p on the pivot.
    bool realigned = false;
    for (size_t i = p; i-- > 0;) {
      if (list[i].doc < pivot) list[i].doc = list[i].scorer->seek(pivot);
      if (list[i].doc != pivot) {
        if (list[i].doc == TERMINATED) {
          swap_remove(list, i);
        }
        if (i + 1 < list.size()) restore_ordering(list, i);
        realigned = true;
        break;
      }
    }
    if (realigned) continue;

    // Scoring: every scorer standing on the pivot is among the first pivot_len. Their scores
    // are added in input order (the scorers' addresses), as the union over the same terms
    // adds them, so that a pruned and an exhaustive search give bit-identical scores.
    float score = -0.0f;
    if (pivot_len == 1) {
      score += list[0].scorer->score();
    } else {
      on_pivot.clear();
      for (size_t i = 0; i < pivot_len; ++i) on_pivot.push_back(list[i].scorer);
      stable_sort_small(on_pivot, [](const TermScorer* a, const TermScorer* b) { return a < b; });
      for (TermScorer* s : on_pivot) score += s->score();
    }
    ++scored;
    if (score > threshold) threshold = callback(pivot, score);

    // Advance the scorers on the pivot and drop the exhausted ones.
    for (size_t i = 0; i < pivot_len; ++i) list[i].doc = list[i].scorer->advance();
    for (size_t i = 0; i < list.size();) {
      if (list[i].doc == TERMINATED) {
        swap_remove(list, i);
      } else {
        ++i;
      }
    }
    sort_by_doc(list);
    if (list.empty()) break;
  }
  return std::none_of(term_scorers.begin(), term_scorers.end(),
                      [](const TermScorer& s) { return s.corrupted(); });
}

}  // namespace

bool block_wand(std::vector<TermScorer> term_scorers, float threshold, PruningCallback callback,
                PruningStats* stats) {
  if (term_scorers.empty()) return true;
  uint64_t blocks_before = 0;
  for (const TermScorer& s : term_scorers) blocks_before += s.blocks_decoded();
  uint64_t scored = 0;
  const bool intact = run(term_scorers, threshold, callback, scored);
  if (stats != nullptr) {
    stats->scored += scored;
    for (const TermScorer& s : term_scorers) stats->blocks_decoded += s.blocks_decoded();
    stats->blocks_decoded -= blocks_before;
  }
  return intact;
}

}  // namespace brennox::query
