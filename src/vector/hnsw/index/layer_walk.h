// The best-first layer walk of every graph search and insertion, over a graph policy type that
// says how node lists are read and nodes measured:
//
//   const NodeStorage& storage() const            the node records (lists, and the vectors when
//                                                  the walk scores them itself)
//   bool admits(uint32_t node) const               whether a node may be scored and expanded
//   bool keeps(uint32_t node) const                optional: whether a scored node may join
//                                                  the results (every node when absent); the
//                                                  others are only walked through
//   void read_list(uint32_t node, uint8_t level, F f) const
//                                                  calls f(std::span<const uint32_t>) with the
//                                                  node's list at the level (under its lock,
//                                                  where the graph has locks)
//   void prefetch_lock(uint32_t node) const        optional: fetches the lock read_list takes
//   size_t width(size_t scored, size_t kept) const optional: the walk's width from its next
//                                                  expansion on, given the nodes it scored and
//                                                  the results it holds so far (at least the
//                                                  width it had; 0 ends the walk)
//   static constexpr bool kStoredDistances         true: the walk measures through the node
//                                                  storage (SQ8 estimates, dequantised vectors)
//   float distance(query, q_norm, node) const      otherwise, the graph's own distances: one node,
//   void distances(query, q_norm, ids, count, out) const   and count nodes into out[0, count)
//
// Internal to the graph's search and build code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "src/common/result.h"
#include "src/compression/scalar.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index/layer_distance.h"
#include "src/vector/hnsw/index/query_buffers.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/types.h"

namespace kovadb::hnsw::internal {

// Neighbours whose vectors are fetched ahead of the one being scored.
inline constexpr size_t kPrefetchAhead = 4;
// The same for SQ8 codes and dequantised vectors, fetched whole, one at a time.
inline constexpr size_t kCodePrefetchAhead = 2;
// SQ8 codes scored four at a time.
inline constexpr size_t kSq8Group = 4;

// The node's list at a level, read in place (empty above the node's own levels).
inline std::span<const uint32_t> list_at(const NodeStorage& s, uint32_t node, uint8_t level) {
  if (level == 0) return s.level0_neighbors(node);
  const auto& upper = s.upper_lists(node);
  if (upper.size() < level) return {};
  return upper[level - 1];
}

// Whether the walk over g may put node x among its results.
template <typename G>
bool keeps_node(const G& g, uint32_t x) {
  if constexpr (requires { g.keeps(x); }) {
    return g.keeps(x);
  } else {
    return true;
  }
}

// A graph whose node storage nobody changes during the walk: every node is admitted, lists are
// read in place, and the walk measures through the storage.
struct StoredGraph {
  static constexpr bool kStoredDistances = true;
  const NodeStorage& nodes;

  const NodeStorage& storage() const { return nodes; }
  bool admits(uint32_t) const { return true; }
  template <typename F>
  void read_list(uint32_t node, uint8_t level, F&& f) const {
    f(list_at(nodes, node, level));
  }
};

// One layer search of width ef from the entry points (those the graph admits) at `level`,
// with metric marker M, in the walk state w; leaves the results, ascending by (distance, id),
// in `nearest` (empty when the walk fails). With a graph that keeps only some nodes, the
// results are the ef nearest kept nodes the walk meets: it goes on through the others until
// it holds ef kept ones and nothing left to expand is nearer than the farthest of them. `q_norm` is
// query_norm<M>(query); `prepared` (may be null) switches stored distances to the SQ8 estimate.
// Fails only when a stored vector cannot be read. REQUIRES: entry_points does not view `nearest`.
template <typename M, typename G>
Result<void, HNSWError> walk_layer(const G& g, LayerWalkState& w, std::span<const float> query,
                                   float q_norm, const compression::scalar::PreparedQuery* prepared,
                                   std::span<const uint32_t> entry_points, size_t ef, uint8_t level,
                                   std::vector<Candidate>& nearest) {
  const NodeStorage& storage = g.storage();
  constexpr bool kKeepsAll = !requires(const G& graph, uint32_t x) { graph.keeps(x); };
  constexpr bool kSteered = requires(const G& graph, size_t n) { graph.width(n, n); };
  w.begin_search();
  nearest.clear();
  float* scratch = nullptr;
  // The query's share of every SQ8 estimate, and the kernels, worked out once per walk.
  compression::scalar::Sq8QueryTerms terms;
  bool sq8_terms = false;
  if constexpr (G::kStoredDistances) {
    if (storage.sq8_enabled()) w.dequantized.resize(storage.dims());
    scratch = w.dequantized.data();
    sq8_terms = prepared != nullptr && storage.sq8_params().has_value();
    if (sq8_terms)
      terms = compression::scalar::Sq8QueryTerms::make(*storage.sq8_params(), *prepared);
  }
  // The distance of one node; false when its vector cannot be read.
  const auto score_one = [&](uint32_t n, float& d) {
    if constexpr (G::kStoredDistances) {
      return layer_distance<M>(storage, query, q_norm, prepared, n, scratch, d);
    } else {
      d = g.distance(query, q_norm, n);
      return true;
    }
  };
  // Stamps for every node of the graph from the start; the marking loop below grows them only
  // for an id beyond the graph.
  if (w.stamps.size() < storage.len()) w.stamps.resize(storage.len(), 0);

  // Node x at distance d joins the nodes to expand and the results when there is room or it
  // beats the farthest result, which then drops out (LayerSearchState::offer, on this walk's
  // heaps). A node the graph does not keep joins the nodes to expand only.
  const auto offer = [&w, &g, &ef](float d, uint32_t x) {
    const bool full = !w.results.empty() && w.results.size() >= ef;
    if (full && !(distance_order_bits(d) < distance_order_bits(w.results.front().distance))) {
      return;
    }
    layer_heap::push_nearest(w.frontier, candidate_key(d, x));
    if (!keeps_node(g, x)) return;
    if (full && ef > 0) {
      // d beats the farthest result's distance, so it is nearer by (distance, id) too: adding
      // it and dropping the farthest is replacing the farthest.
      layer_heap::replace_farthest(w.results, {d, x});
    } else {
      layer_heap::push_farthest(w.results, {d, x});
      if (w.results.size() > ef) {
        std::pop_heap(w.results.begin(), w.results.end(), FarthestOnTop{});
        w.results.pop_back();
      }
    }
  };

  for (uint32_t p : entry_points) {
    if (!g.admits(p) || w.is_visited(p)) continue;
    w.visit(p);
    w.pending.push_back(p);
  }
  for (uint32_t p : w.pending) {
    float d;
    if (!score_one(p, d)) return unexpected(HNSWError::vector_not_found(p));
    layer_heap::push_nearest(w.frontier, candidate_key(d, p));
    if (keeps_node(g, p)) layer_heap::push_farthest(w.results, {d, p});
  }
  // The nodes scored so far, for a graph that steers the walk's width.
  [[maybe_unused]] size_t scored = w.pending.size();

  while (!w.frontier.empty()) {
    if constexpr (kSteered) {
      ef = g.width(scored, w.results.size());
      if (ef == 0) break;
    }
    const uint64_t top = layer_heap::pop_nearest(w.frontier);
    const auto c_id = static_cast<uint32_t>(top);
    // Stop once the nearest node left is farther than every result (a NaN farthest result
    // stops nothing: its bits are the greatest). While fewer than ef nodes were kept, the
    // walk goes on: every node to expand is then a result too, unless the graph keeps only
    // some, and those the walk passes through may lie beyond the farthest kept one.
    if (!w.results.empty() && (kKeepsAll || w.results.size() >= ef) &&
        distance_order_bits(w.results.front().distance) < static_cast<uint32_t>(top >> 32)) {
      break;
    }

    // The nearest candidate left is likely expanded next: fetch its list meanwhile.
    if (level == 0 && !w.frontier.empty()) {
      const auto next = static_cast<uint32_t>(w.frontier.front());
      storage.prefetch_list(next);
      if constexpr (requires { g.prefetch_lock(next); }) g.prefetch_lock(next);
    }
    // The unvisited neighbours, in list order, each marked visited as it is kept (so an id
    // listed twice is kept once). Kept or not, every id is written, and the count advances by
    // the test's outcome: about a third of the neighbours are new, in no pattern a branch
    // predictor could learn. With no branch on a stamp, their loads all start at once.
    // `pending` and `batch_distances` only grow: their first `count` entries are this
    // expansion's, and shrinking them would have the next one fill them with zeros again.
    // A neighbour the graph does not admit is marked all the same and never kept.
    size_t count = 0;
    g.read_list(c_id, level, [&](std::span<const uint32_t> neighbors) {
      if (w.pending.size() < neighbors.size()) w.pending.resize(neighbors.size());
      uint32_t* out = w.pending.data();
      const uint16_t generation = w.generation;
      uint16_t* stamps = w.stamps.data();
      size_t stamp_count = w.stamps.size();
      for (uint32_t x : neighbors) {
        if (x >= stamp_count) {
          w.stamps.resize(static_cast<size_t>(x) + 1, 0);
          stamps = w.stamps.data();
          stamp_count = w.stamps.size();
        }
        const bool fresh = stamps[x] != generation;
        stamps[x] = generation;
        out[count] = x;
        count += fresh && g.admits(x) ? 1 : 0;
      }
    });
    scored += count;
    if constexpr (!G::kStoredDistances) {
      if (w.batch_distances.size() < count) w.batch_distances.resize(count);
      g.distances(query, q_norm, w.pending.data(), count, w.batch_distances.data());
    } else {
      // Each vector's first lines are fetched a few neighbours before it is scored; the
      // processor's own prefetcher streams the rest once the kernel starts reading. Fetching
      // every line ahead fills the load buffers and stalls the search on long vectors.
      const bool full_precision = !storage.sq8_enabled();
      const bool batched = full_precision || (sq8_terms && count >= 2);
      if (full_precision || !batched) {
        for (size_t i = 0; i < count && i < kPrefetchAhead; ++i) {
          storage.prefetch_vector_head(w.pending[i]);
        }
        if constexpr (std::is_same_v<M, Cosine>) {
          if (full_precision) {
            for (size_t i = 0; i < count; ++i) storage.prefetch_kernel_norm(w.pending[i]);
          }
        }
      } else {
        // A node's codes are a few lines: fetching every pending node's at once lets their
        // misses overlap, where fetching a few groups ahead left the walk waiting on one
        // group's misses after another. The norms and code sums are small arrays that stay
        // cached; prefetching them too only delays the codes' requests.
        for (size_t i = 0; i < count; ++i) storage.prefetch_vector(w.pending[i]);
      }
      if (full_precision) {
        // Four vectors at a time, the next four fetched meanwhile.
        if (w.batch_distances.size() < count) w.batch_distances.resize(count);
        for (size_t i = 0; i < count; i += 4) {
          // The next four (the last one again near the end): a fixed count, so no branch of
          // this loop depends on how many are left.
          for (size_t j = i + kPrefetchAhead; j < i + 4 + kPrefetchAhead; ++j) {
            storage.prefetch_vector_head(w.pending[std::min(j, count - 1)]);
          }
          layer_distances_f32<M>(storage, query, q_norm, w.pending.data() + i,
                                 std::min<size_t>(4, count - i), w.batch_distances.data() + i);
        }
      } else if (batched) {
        // Four nodes' codes at a time; a node without an estimate takes the one-node path.
        if (w.batch_distances.size() < count) w.batch_distances.resize(count);
        for (size_t i = 0; i < count; i += kSq8Group) {
          const uint32_t* ids = w.pending.data() + i;
          float* out = w.batch_distances.data() + i;
          const size_t n = std::min(kSq8Group, count - i);
          const auto has_estimate = [&storage](uint32_t id) {
            return storage.has_sq8_estimate(id);
          };
          if (n >= 2 && std::all_of(ids, ids + n, has_estimate)) {
            if (n == kSq8Group) {
              storage.distances_sq8_x4(terms, ids, out);
            } else {
              // A short last group repeats its last node; the extra estimates are dropped.
              const uint32_t group[kSq8Group] = {ids[0], ids[1], ids[n - 1], ids[n - 1]};
              float group_out[kSq8Group];
              storage.distances_sq8_x4(terms, group, group_out);
              std::copy(group_out, group_out + n, out);
            }
            continue;
          }
          for (size_t j = 0; j < n; ++j) {
            if (storage.has_sq8_estimate(ids[j])) {
              out[j] = storage.distance_sq8_with(terms, ids[j]);
            } else if (!score_one(ids[j], out[j])) {
              return unexpected(HNSWError::vector_not_found(ids[j]));
            }
          }
        }
      }
      if (!batched) {
        for (size_t i = 0; i < count; ++i) {
          const uint32_t x = w.pending[i];
          if (i + kCodePrefetchAhead < count) {
            storage.prefetch_vector(w.pending[i + kCodePrefetchAhead]);
          }
          float d;
          if (!score_one(x, d)) return unexpected(HNSWError::vector_not_found(x));
          offer(d, x);
        }
        continue;
      }
    }
    uint32_t* ids = w.pending.data();
    float* dists = w.batch_distances.data();
    size_t i = 0;
    // Until the results are full every node joins.
    for (; i < count && (w.results.empty() || w.results.size() < ef); ++i) offer(dists[i], ids[i]);
    if (i == count) continue;
    // Full: a node joins only when it beats the farthest result, and that bound only
    // tightens. The nodes that cannot beat the present bound are dropped first, without a
    // branch (most of them fail, in no predictable pattern); the few left are offered in
    // order, as before.
    const uint32_t bound = distance_order_bits(w.results.front().distance);
    size_t kept = 0;
    for (; i < count; ++i) {
      ids[kept] = ids[i];
      dists[kept] = dists[i];
      kept += distance_order_bits(dists[i]) < bound ? 1 : 0;
    }
    for (size_t j = 0; j < kept; ++j) offer(dists[j], ids[j]);
  }
  // Ascending by (distance, id): NaN last, equal distances by id. The heap was built by
  // candidate_key, so it is sorted by the same key.
  std::swap(nearest, w.results);
  std::sort_heap(nearest.begin(), nearest.end(), [](const Candidate& a, const Candidate& b) {
    return candidate_key(a) < candidate_key(b);
  });
  return {};
}

}  // namespace kovadb::hnsw::internal
