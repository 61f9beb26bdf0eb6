// The neighbour-selection rule of every graph insertion path: which candidates a node keeps as
// its neighbours at one level, and how a list that a back-link overflows is cut down again.
// The rule reads distances through a policy type, so that each path measures its own way
// (the index from its node storage, the parallel builder from its vector array) without a
// call through a pointer in the loops:
//
//   bool Rule::keeps(const Candidate& c, std::span<const uint32_t> chosen) const
//
// is true when no id of `chosen` covers c (covered_by_chosen on the distance from c to each
// chosen id, in order; with nothing chosen, without measuring anything).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/vector/hnsw/types.h"

namespace kovadb::hnsw {

// Whether a candidate at `to_base` from the node whose list is chosen is covered by an already
// chosen neighbour at `to_chosen` from the candidate: that neighbour lies strictly nearer to it
// than the node does, so the candidate is not kept for itself (it may still fill the list).
// Distances compare in total order: a NaN distance lies beyond every number, so a candidate at
// an unknown distance from the node is covered by any chosen neighbour at a known one, and an
// unknown distance to a chosen neighbour covers nothing.
inline bool covered_by_chosen(float to_chosen, float to_base) {
  return distance_order_bits(to_chosen) < distance_order_bits(to_base);
}

namespace neighbor_rule {

// The kept count of a list the rule did not write (too few candidates, or appended to since).
inline constexpr uint16_t kUnknownKept = 0xFFFF;

// The outcome of one selection and the scratch of a prune, kept per thread between insertions.
// While the rule runs, the lists are sized for every candidate and filled by count (no growth
// test per id); finish() cuts them to what was chosen.
struct Selection {
  std::vector<uint32_t> selected;         // the chosen list, the rule's ids first, then the fill
  std::vector<float> selected_distances;  // their distances to the base, in order
  std::vector<uint32_t> discarded;        // candidates the rule did not keep, in order
  std::vector<float> discarded_distances;
  uint16_t kept = 0;  // ids the rule kept in `selected`, before the fill

  // Scratch of prune().
  std::vector<float> distances;   // the base's distances to a list being pruned, for the caller
  std::vector<Candidate> pairs;   // (distance, id) of the list being pruned
  std::vector<uint64_t> keys;     // candidate_key of each of `pairs`
  std::vector<uint32_t> order;    // positions in `pairs`, ascending by candidate order
  std::vector<Candidate> sorted;  // `pairs` in that order
  std::vector<uint32_t> fresh;    // ids a prune selects that the list did not keep

  // While the rule runs: how many of `selected`, `discarded` and `fresh` are in use.
  size_t selected_count = 0;
  size_t discarded_count = 0;
  size_t fresh_count = 0;

  // Empties the selection, with room for `candidates` ids in each list.
  void begin(size_t candidates) {
    if (selected.size() < candidates) {
      selected.resize(candidates);
      selected_distances.resize(candidates);
    }
    if (discarded.size() < candidates) {
      discarded.resize(candidates);
      discarded_distances.resize(candidates);
    }
    if (fresh.size() < candidates) fresh.resize(candidates);
    selected_count = 0;
    discarded_count = 0;
    fresh_count = 0;
  }
  void select(const Candidate& c) {
    selected[selected_count] = c.id;
    selected_distances[selected_count] = c.distance;
    ++selected_count;
  }
  void discard(const Candidate& c) {
    discarded[discarded_count] = c.id;
    discarded_distances[discarded_count] = c.distance;
    ++discarded_count;
  }
  std::span<const uint32_t> chosen() const { return {selected.data(), selected_count}; }
  // Records `kept` from the ids selected, fills the selection up to m from the discarded ids,
  // then finish().
  void fill(size_t m) {
    kept = selected_count < kUnknownKept ? static_cast<uint16_t>(selected_count) : kUnknownKept;
    for (size_t i = 0; i < discarded_count && selected_count < m; ++i)
      select({discarded_distances[i], discarded[i]});
    finish();
  }
  // Cuts the lists to the ids chosen and discarded.
  void finish() {
    selected.resize(selected_count);
    selected_distances.resize(selected_count);
    discarded.resize(discarded_count);
    discarded_distances.resize(discarded_count);
  }
};

// The heuristic over candidates in ascending (distance, id) order to the base, into
// s.selected: each candidate in turn is kept while fewer than m are and no kept one covers it;
// the list is then filled up to m with the others, nearest first. s.kept is the number kept
// before the fill, or kUnknownKept when there were at most m candidates (all are taken).
template <typename Rule>
void select(const Rule& rule, Selection& s, std::span<const Candidate> candidates, size_t m) {
  s.begin(candidates.size());
  if (candidates.size() <= m) {
    for (const Candidate& c : candidates) s.select(c);
    s.kept = kUnknownKept;
    s.finish();
    return;
  }
  for (const Candidate& c : candidates) {
    if (s.selected_count < m && rule.keeps(c, s.chosen())) {
      s.select(c);
    } else {
      s.discard(c);
    }
  }
  s.fill(m);
}

// Cuts the list `link` of node b (its first `kept` ids the rule's, the id just linked last) to
// at most cap ids into s.selected, as select() over the whole list sorted by distance from b
// would; distances[i] is b's distance to link[i]. With the kept count known it reuses the
// decisions the list records.
//
// A list the rule wrote holds its kept ids, nearest first, then the fill: discarded ids,
// nearest first. Run again over just these ids, the rule keeps the same ids: each discarded
// one was rejected by a kept one that is still there, and a discarded id takes part in no
// other decision. So when q joins the list, the decisions on the ids nearer to b than q stand,
// and q is decided against the kept ones among them. A discarded q changes no later decision
// either; only a kept q makes the rule run on over the ids behind it.
template <typename Rule>
void prune(const Rule& rule, Selection& s, std::span<const uint32_t> link,
           std::span<const float> distances, uint16_t kept, size_t cap) {
  const size_t n = link.size();
  // The list's kept count can be used only if it is known and fits the list.
  const bool kept_known = n > 0 && kept != kUnknownKept && kept <= n - 1;
  // Entries are compared by candidate_key: one unsigned comparison in the order of
  // candidate_less.
  s.pairs.resize(n);
  s.keys.resize(n);
  for (size_t i = 0; i < n; ++i) {
    s.pairs[i] = {distances[i], link[i]};
    s.keys[i] = candidate_key(distances[i], link[i]);
  }
  const uint64_t* keys = s.keys.data();
  // The kept ids and the fill each come in ascending order; anything else is no list the
  // rule wrote.
  bool runs = kept_known;
  for (size_t i = 1; runs && i < n - 1; ++i) runs = i == kept || keys[i - 1] < keys[i];
  if (!runs) {
    std::sort(s.pairs.begin(), s.pairs.end(), [](const Candidate& x, const Candidate& y) {
      return candidate_key(x) < candidate_key(y);
    });
    select(rule, s, s.pairs, cap);
    return;
  }
  // The list in ascending order: the two runs and q merged. s.order holds each entry's place
  // in the list: below kept one of the rule's ids, n - 1 for q. The order is total (equal
  // distances by id), so it is the one sorting the pairs gives.
  s.order.resize(n);
  s.sorted.resize(n);
  {
    size_t a = 0, f = kept;
    const uint64_t q_key = keys[n - 1];
    bool q_left = true;
    constexpr uint64_t kDone = ~uint64_t{0};
    for (size_t k = 0; k < n; ++k) {
      // The nearest head of the two runs, then q against it (a run that is used up, or q once
      // placed, never wins: no key of an entry is all ones, the id of a node being below
      // 0xFFFFFFFF).
      const uint64_t ka = a < kept ? keys[a] : kDone;
      const uint64_t kf = f < n - 1 ? keys[f] : kDone;
      size_t best = ka < kf ? a : f;
      uint64_t best_key = ka < kf ? ka : kf;
      if (q_left && q_key < best_key) best = n - 1;
      if (best == n - 1) {
        q_left = false;
      } else if (best < kept) {
        ++a;
      } else {
        ++f;
      }
      s.order[k] = static_cast<uint32_t>(best);
      s.sorted[k] = s.pairs[best];
    }
  }
  s.begin(n);
  size_t i = 0;
  for (; s.order[i] != n - 1; ++i) {
    if (s.order[i] < kept) {
      s.select(s.sorted[i]);
    } else {
      s.discard(s.sorted[i]);
    }
  }
  const Candidate& qc = s.sorted[i];
  if (s.selected_count < cap && rule.keeps(qc, s.chosen())) {
    // A kept q can reject ids behind it, which can free others. An id behind q that the list
    // kept passed every kept id before it, so it only has to pass the ids selected now that
    // the list did not keep (q first). An id of the fill was rejected by a kept id before
    // it: while none of those has been dropped, it stays rejected.
    s.select(qc);
    s.fresh[0] = qc.id;
    s.fresh_count = 1;
    bool dropped = false;
    for (++i; i < n; ++i) {
      const Candidate& c = s.sorted[i];
      const bool was_kept = s.order[i] < kept;
      bool keep = false;
      if (s.selected_count < cap) {
        keep = was_kept ? rule.keeps(c, std::span<const uint32_t>(s.fresh.data(), s.fresh_count))
                        : dropped && rule.keeps(c, s.chosen());
      }
      if (keep) {
        s.select(c);
        if (!was_kept) s.fresh[s.fresh_count++] = c.id;
      } else {
        s.discard(c);
        dropped = dropped || was_kept;
      }
    }
    s.fill(cap);
    return;
  }
  s.discard(qc);
  for (++i; i < n; ++i) {
    if (s.order[i] < kept) {
      s.select(s.sorted[i]);
    } else {
      s.discard(s.sorted[i]);
    }
  }
  s.fill(cap);
}

}  // namespace neighbor_rule
}  // namespace kovadb::hnsw
