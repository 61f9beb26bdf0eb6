// Filtered k-NN search of hnsw::HNSWIndex.
//
// Three plans, chosen from a sampled estimate of how many records pass:
//  - over-fetch: when many records pass or the graph is small, search without the filter for
//    more hits than asked and drop the failing ones;
//  - filtered walk: in a large graph where fewer pass, walk the graph as the unfiltered search
//    does, through every node, but keep only passing nodes among the results; the walk goes
//    on until it holds its width of them, so it reaches as far as k passing nodes lie. Its
//    width is three times the caller's ef scaled by the passing share (at least k), which
//    makes it reach about as far as width 3 ef reaches without a filter. The walk watches
//    how many passing nodes it meets: when they come in far slower than their share predicts
//    (the matches lie in regions away from the query, where the nearest of them are out of
//    the walk's reach), or it has scored as many nodes as pass, it gives up for the exact
//    plan;
//  - exact: when such a walk would score more nodes than pass, the passing nodes are scored
//    exactly.
// When a graph search ends with fewer than k hits, every passing node is scored exactly
// instead: the answer is then the exact filtered top k, and never short while k nodes pass.
// The walk that scores passing nodes only, stepping over failing ones to their neighbours,
// stays available as one layer search (search_layer_with_filter_mono), but no plan takes it:
// it reads the lists of two hops for every node it expands, which cost more than the
// filtered walk's distances.
#include "src/vector/hnsw/index/search.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "src/common/float_order.h"
#include "src/vector/hnsw/index/layer_distance.h"
#include "src/vector/hnsw/index/layer_walk.h"

namespace kovadb::hnsw {
namespace {

using PreparedQuery = compression::scalar::PreparedQuery;

using internal::layer_distance;

// One layer of the passing-only walk in the walk state w; leaves the result, ascending by
// (distance, id), in `nearest` (empty when the walk fails). Every node in it passes the
// predicate. REQUIRES: entry_points does not view `nearest`.
template <typename M, typename P>
Result<void, HNSWError> filtered_layer_search(const HNSWIndex& index, LayerWalkState& w,
                                              std::span<const float> query,
                                              const PreparedQuery* prepared,
                                              std::span<const uint32_t> entry_points, size_t ef,
                                              uint8_t level, const P& predicate,
                                              std::vector<Candidate>& nearest) {
  const NodeStorage& s = index.storage();
  const float q_norm = internal::query_norm<M>(query);
  const size_t limit = static_cast<size_t>(index.params().m);
  w.begin_search();
  nearest.clear();
  if (s.sq8_enabled()) w.dequantized.resize(s.dims());
  float* scratch = w.dequantized.data();
  const FarthestOnTop farthest_on_top;
  const NearestOnTop nearest_on_top;

  auto admit_seed = [&](uint32_t x) -> bool {
    float d;
    if (!layer_distance<M>(s, query, q_norm, prepared, x, scratch, d)) return false;
    w.candidates.push_back({d, x});
    std::push_heap(w.candidates.begin(), w.candidates.end(), nearest_on_top);
    w.results.push_back({d, x});
    std::push_heap(w.results.begin(), w.results.end(), farthest_on_top);
    return true;
  };
  // Seeds: passing entry points as they are, failing ones replaced by the passing nodes the
  // collector finds around them (w.seeds), scored after every entry point. Every seed enters
  // the queues once: entry points are deduplicated by their marks, collected seeds when they
  // are scored. The heaps order by (distance, id), so the order in which seeds are scored
  // does not matter.
  w.seeds.clear();
  for (uint32_t p : entry_points) {
    if (w.is_visited(p)) continue;
    w.visit(p);
    if (predicate(s.slot(p))) {
      if (!admit_seed(p)) return unexpected(HNSWError::vector_not_found(p));
    } else {
      index.collect_matching_neighbors_acorn1(p, level, w, predicate, limit, w.pending);
      w.seeds.insert(w.seeds.end(), w.pending.begin(), w.pending.end());
    }
  }
  for (uint32_t x : w.seeds) {
    if (w.is_visited(x)) continue;
    w.visit(x);
    if (!admit_seed(x)) return unexpected(HNSWError::vector_not_found(x));
  }

  while (!w.candidates.empty()) {
    std::pop_heap(w.candidates.begin(), w.candidates.end(), nearest_on_top);
    const Candidate c = w.candidates.back();
    w.candidates.pop_back();
    if (!w.results.empty()) {
      float far = w.results.front().distance;
      if (!std::isnan(far) && total_less(far, c.distance)) break;
    }
    index.collect_matching_neighbors_acorn1(c.id, level, w, predicate, limit, w.pending);
    for (uint32_t x : w.pending) {
      if (w.is_visited(x)) continue;  // also drops the collector's repeats
      w.visit(x);
      float d;
      if (!layer_distance<M>(s, query, q_norm, prepared, x, scratch, d))
        return unexpected(HNSWError::vector_not_found(x));
      w.offer(d, x, ef);
    }
  }
  w.finish_sorted(nearest);
  return {};
}

template <typename P>
Result<void, HNSWError> filtered_layer_dispatch(const HNSWIndex& index, LayerWalkState& w,
                                                std::span<const float> query,
                                                const PreparedQuery* prepared,
                                                std::span<const uint32_t> entry_points, size_t ef,
                                                uint8_t level, const P& predicate,
                                                std::vector<Candidate>& nearest) {
  switch (index.metric()) {
    case DistanceMetric::kCosine:
      return filtered_layer_search<Cosine>(index, w, query, prepared, entry_points, ef, level,
                                           predicate, nearest);
    case DistanceMetric::kNegDot:
      return filtered_layer_search<NegDot>(index, w, query, prepared, entry_points, ef, level,
                                           predicate, nearest);
    case DistanceMetric::kL2:
      break;
  }
  return filtered_layer_search<L2>(index, w, query, prepared, entry_points, ef, level, predicate,
                                   nearest);
}

bool hit_less(const SearchResult& x, const SearchResult& y) {
  return total_less(x.distance, y.distance);
}

// The graph as the filtered walk sees it: every node is scored and expanded, only the nodes
// whose slot passes join the results. It steers the walk's width by the passing nodes the walk
// meets: it ends the walk, and says so, when they come in too slowly (walk_starved) or the
// walk has scored as many nodes as pass; it widens the walk where they lie denser than their
// share (dense_walk_width).
template <typename P>
struct PassingResultsGraph : internal::StoredGraph {
  const P& predicate;
  size_t base_width;
  size_t ef;
  size_t total;
  // The fewest and the most nodes that pass: the count when it is known, else half and twice
  // the sampled estimate (a sample of 100 misses a share by half of it often enough), so that
  // a poor estimate neither ends walks nor widens them that the share would not.
  size_t fewest_passing;
  size_t most_passing;
  mutable size_t current = base_width;
  mutable bool gave_up = false;

  bool keeps(uint32_t node) const { return predicate(nodes.slot(node)); }
  size_t width(size_t scored, size_t kept) const {
    if (scored >= most_passing || walk_starved(scored, kept, base_width, fewest_passing, total)) {
      gave_up = true;
      return 0;
    }
    // Until the walk holds its width, every node it scored was offered: `kept` of them pass.
    // Spread evenly, they pass at about the share, and fill the width first near width / share
    // scored; filling it with under half as many scored says they lie denser here.
    if (kept >= current && static_cast<long double>(kept) * total >
                               kDenseYield * static_cast<long double>(most_passing) * scored) {
      current = std::max(current, dense_walk_width(ef, scored, kept));
    }
    return current;
  }
};

// The filtered walk: unfiltered descent with one candidate per upper level, then the walk at
// level 0 that keeps the `width` nearest passing nodes it meets, re-scored exactly. Fills
// `hits` (ascending) and returns true, or returns false when the walk gave up: then the
// passing nodes are to be scored exactly.
template <typename P>
Result<bool, HNSWError> filtered_walk(const HNSWIndex& index, std::span<const float> query,
                                      size_t width, size_t ef, size_t total, size_t fewest_passing,
                                      size_t most_passing, const P& predicate,
                                      std::vector<SearchResult>& hits) {
  query_buffers::Lease lease;
  QueryBuffers& b = lease.get();
  const PreparedQuery* prepared = index.prepare_query(query, b.prepared) ? &b.prepared : nullptr;
  const float q_norm = index.query_norm(query);
  const uint32_t entry = *index.entry_point();
  b.entry_points.assign(1, entry);
  // The levels above 0 are descended without the filter: the walk at level 0 then starts next
  // to the query, whether or not the node it lands on passes.
  for (int lc = index.storage().level(entry); lc >= 1; --lc) {
    KOVA_TRY(index.search_layer_internal(b.walk, query, q_norm, prepared, b.entry_points, 1,
                                         static_cast<uint8_t>(lc), b.nearest));
    b.entry_points.clear();
    for (const Candidate& c : b.nearest) b.entry_points.push_back(c.id);
    if (b.entry_points.empty()) b.entry_points.push_back(entry);
  }
  const PassingResultsGraph<P> graph{{index.storage()}, predicate,   width, ef, total,
                                     fewest_passing,    most_passing};
  Result<void, HNSWError> walked;
  switch (index.metric()) {
    case DistanceMetric::kCosine:
      walked = internal::walk_layer<Cosine>(graph, b.walk, query, q_norm, prepared, b.entry_points,
                                            width, 0, b.nearest);
      break;
    case DistanceMetric::kNegDot:
      walked = internal::walk_layer<NegDot>(graph, b.walk, query, q_norm, prepared, b.entry_points,
                                            width, 0, b.nearest);
      break;
    case DistanceMetric::kL2:
      walked = internal::walk_layer<L2>(graph, b.walk, query, q_norm, prepared, b.entry_points,
                                        width, 0, b.nearest);
      break;
  }
  KOVA_TRY(walked);
  if (graph.gave_up) return false;
  hits.clear();
  hits.reserve(b.nearest.size());
  for (const Candidate& c : b.nearest) {
    KOVA_ASSIGN_OR_RETURN(
        float d, index.distance_exact_with(query, q_norm, prepared, c.id, b.rescore_vector));
    hits.push_back({index.storage().slot(c.id), d});
  }
  std::sort(hits.begin(), hits.end(), hit_less);
  return true;
}

// Every node whose slot passes, scored exactly; the k nearest into `hits`, ascending by
// distance, the lower slot first on ties.
template <typename P>
Result<void, HNSWError> exact_filtered_scan(const HNSWIndex& index, std::span<const float> query,
                                            size_t k, const P& predicate,
                                            std::vector<SearchResult>& hits) {
  query_buffers::Lease lease;
  QueryBuffers& b = lease.get();
  const PreparedQuery* prepared = index.prepare_query(query, b.prepared) ? &b.prepared : nullptr;
  const float q_norm = index.query_norm(query);
  const NodeStorage& s = index.storage();
  hits.clear();
  const auto n = static_cast<uint32_t>(index.len());
  for (uint32_t node = 0; node < n; ++node) {
    const uint32_t slot = s.slot(node);
    if (!predicate(slot)) continue;
    KOVA_ASSIGN_OR_RETURN(
        float d, index.distance_exact_with(query, q_norm, prepared, node, b.rescore_vector));
    hits.push_back({slot, d});
  }
  auto less = [](const SearchResult& x, const SearchResult& y) {
    const int c = total_compare(x.distance, y.distance);
    return c != 0 ? c < 0 : x.id < y.id;
  };
  if (hits.size() > k) {
    const auto kth = hits.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(hits.begin(), kth, hits.end(), less);
    hits.erase(kth, hits.end());
  }
  std::sort(hits.begin(), hits.end(), less);
  return {};
}

}  // namespace

template <typename Predicate>
float estimate_selectivity(const HNSWIndex& index, const Predicate& predicate) {
  const size_t n = index.len();
  if (n == 0) return 0.0f;
  const size_t samples = std::min(n, kSelectivitySamples);
  const size_t step = n / samples;
  size_t passing = 0;
  for (size_t i = 0; i < samples; ++i) {
    const auto node = static_cast<uint32_t>(i * step);
    if (predicate(index.storage().slot(node))) ++passing;
  }
  return static_cast<float>(passing) / static_cast<float>(samples);
}

FilterStrategy choose_filter_strategy(size_t nodes, float selectivity) {
  return nodes <= kSmallGraphNodes || selectivity > kOverFetchSelectivity
             ? FilterStrategy::kOverFetch
             : FilterStrategy::kAcorn;
}

size_t over_fetch_count(size_t nodes, float selectivity, size_t k) {
  const float scaled = (1.0f / std::max(selectivity, 0.01f)) * static_cast<float>(k);
  const size_t by_selectivity = saturating_cast<size_t>(std::ceil(scaled));
  return std::min(nodes, std::max(10 * k, by_selectivity));
}

size_t over_fetch_width(size_t ef, float selectivity) {
  const double share = std::clamp(static_cast<double>(selectivity), 0.01, 1.0);
  return std::max(ef,
                  saturating_cast<size_t>(std::ceil(static_cast<double>(ef) / std::sqrt(share))));
}

size_t selective_ef(size_t ef, size_t selected, size_t total) {
  if (selected >= total) return std::min(ef, total);
  if (selected == 0) return total;
  // ceil(ef * total / selected) without overflow: ef and total both fit in 32 bits in practice,
  // but a caller may pass a huge ef.
  const long double scaled =
      std::ceil(static_cast<long double>(ef) * static_cast<long double>(total) /
                static_cast<long double>(selected));
  return scaled >= static_cast<long double>(total) ? total : static_cast<size_t>(scaled);
}

size_t filtered_walk_width(size_t k, size_t ef, size_t selected, size_t total) {
  if (total == 0) return k;
  const long double scaled = std::ceil(
      static_cast<long double>(kFilteredWalkReachPerEf) * static_cast<long double>(ef) *
      static_cast<long double>(std::min(selected, total)) / static_cast<long double>(total));
  return std::max(k, saturating_cast<size_t>(scaled));
}

size_t filtered_walk_reach(size_t k, size_t ef, size_t selected, size_t total) {
  const size_t by_ef = ef > total / kFilteredWalkReachPerEf ? total : kFilteredWalkReachPerEf * ef;
  return std::max(by_ef, selective_ef(k, selected, total));
}

bool walk_starved(size_t scored, size_t kept, size_t width, size_t selected, size_t total) {
  if (kept >= width || total == 0) return false;
  // The passing nodes that the share predicts among those scored.
  const double expected =
      static_cast<double>(scored) * static_cast<double>(selected) / static_cast<double>(total);
  const double w = static_cast<double>(width);
  return expected >= kStarvedWidths * w ||
         (expected >= kStarvedFewest && static_cast<double>(kept) * kStarvedYield < expected);
}

size_t dense_walk_width(size_t ef, size_t scored, size_t kept) {
  if (scored == 0) return 0;
  const long double scaled =
      std::ceil(static_cast<long double>(kFilteredWalkReachPerEf) * static_cast<long double>(ef) *
                static_cast<long double>(kept) / static_cast<long double>(scored));
  return std::min(ef, saturating_cast<size_t>(scaled));
}

bool exact_scan_cheaper(size_t selected, size_t walk_ef) {
  return walk_ef >= SIZE_MAX / kWalkScoresPerEf || selected <= walk_ef * kWalkScoresPerEf;
}

template <typename Predicate>
void HNSWIndex::post_filter(std::vector<SearchResult>& hits, const Predicate& predicate) {
  std::erase_if(hits, [&](const SearchResult& h) { return !predicate(h.id); });
}

template <typename Predicate>
void HNSWIndex::collect_matching_neighbors_acorn1(uint32_t node, uint8_t level,
                                                  const LayerSearchState& visited,
                                                  const Predicate& predicate, size_t limit,
                                                  std::vector<uint32_t>& out) const {
  out.clear();
  auto neighbors_of = [&](uint32_t n) -> std::span<const uint32_t> {
    if (level == 0) return storage_.level0_neighbors(n);
    const auto& upper = storage_.upper_lists(n);
    if (upper.size() < level) return {};
    return upper[level - 1];
  };
  for (uint32_t y : neighbors_of(node)) {
    if (visited.is_visited(y)) continue;
    if (predicate(storage_.slot(y))) {
      out.push_back(y);
      if (out.size() >= limit) return;
      continue;
    }
    // A failing neighbour is stepped over to its own neighbours.
    for (uint32_t z : neighbors_of(y)) {
      if (visited.is_visited(z) || !predicate(storage_.slot(z))) continue;
      out.push_back(z);
      if (out.size() >= limit) return;
    }
  }
}

template <typename Predicate>
Result<std::vector<uint32_t>, HNSWError> HNSWIndex::search_layer_with_filter_mono(
    std::span<const float> query, std::span<const uint32_t> entry_points, size_t ef, uint8_t level,
    const Predicate& predicate) const {
  query_buffers::Lease lease;
  QueryBuffers& b = lease.get();
  const PreparedQuery* prepared = prepare_query(query, b.prepared) ? &b.prepared : nullptr;
  b.entry_points.assign(entry_points.begin(), entry_points.end());
  KOVA_TRY(filtered_layer_dispatch(*this, b.walk, query, prepared, b.entry_points, ef, level,
                                   predicate, b.nearest));
  std::vector<uint32_t> ids;
  ids.reserve(b.nearest.size());
  for (const Candidate& c : b.nearest) ids.push_back(c.id);
  return ids;
}

template <typename Predicate>
Result<std::vector<SearchResult>, HNSWError> HNSWIndex::search_with_filter(
    std::span<const float> query, size_t k, size_t ef, const Predicate& predicate, size_t unlinked,
    size_t known_passing, bool* leave_exact) const {
  if (leave_exact != nullptr) *leave_exact = false;
  KOVA_ASSIGN_OR_RETURN(bool empty, validate_search_params(query, k, ef));
  if (empty) return std::vector<SearchResult>{};
  // The nodes a walk can meet, and the passing share among them: the sample spans every
  // node, and the unlinked ones all fail.
  const size_t n = unlinked < len() ? len() - unlinked : len();
  float sel;
  size_t passing;
  if (known_passing != SIZE_MAX) {
    passing = std::min(known_passing, n);
    sel = n == 0 ? 0.0f : static_cast<float>(static_cast<double>(passing) / static_cast<double>(n));
  } else {
    const float sampled = estimate_selectivity(*this, predicate);
    sel = n == len() ? sampled
                     : std::min(1.0f, sampled * static_cast<float>(len()) / static_cast<float>(n));
    passing = saturating_cast<size_t>(std::ceil(sel * static_cast<float>(n)));
  }
  std::vector<SearchResult> hits;
  // Every passing node scored exactly, or left to the caller to score.
  const auto exact = [&]() -> Result<std::vector<SearchResult>, HNSWError> {
    if (leave_exact != nullptr) {
      *leave_exact = true;
      return std::vector<SearchResult>{};
    }
    KOVA_TRY(exact_filtered_scan(*this, query, k, predicate, hits));
    return std::move(hits);
  };
  if (choose_filter_strategy(n, sel) == FilterStrategy::kOverFetch) {
    // The unfiltered search, somewhat wider than asked: the k nearest passing nodes lie among
    // the first k / sel of its hits, which the fetch covers. A small graph is searched wide.
    const size_t fetch = over_fetch_count(n, sel, k);
    const size_t floor = n <= kSmallGraphNodes ? std::min<size_t>(n, 500) : 0;
    const size_t ef2 = std::max({floor, fetch, over_fetch_width(ef, sel)});
    KOVA_ASSIGN_OR_RETURN(hits, search(query, fetch, ef2));
    post_filter(hits, predicate);
  } else if (exact_scan_cheaper(passing, filtered_walk_reach(k, ef, passing, n))) {
    // A walk that reaches k passing nodes costs more than scoring every passing node.
    return exact();
  } else {
    // A walk that meets far fewer passing nodes than their share predicts (they lie away from
    // the query) would miss the nearest of them: those are scored exactly instead.
    const bool known = known_passing != SIZE_MAX;
    KOVA_ASSIGN_OR_RETURN(
        const bool walked,
        filtered_walk(*this, query, filtered_walk_width(k, ef, passing, n), ef, n,
                      known ? passing : passing / 2,
                      known ? passing : (passing > SIZE_MAX / 2 ? SIZE_MAX : 2 * passing),
                      predicate, hits));
    if (!walked) return exact();
  }
  // Short of k: widening the graph search would cost more than scoring the passing nodes,
  // and could still miss nodes the walk cannot reach.
  if (hits.size() < k) return exact();
  hits.resize(k);
  return hits;
}

template float estimate_selectivity(const HNSWIndex&, const SlotPredicate&);
template float estimate_selectivity(const HNSWIndex&, const SlotSetPredicate&);

template Result<std::vector<SearchResult>, HNSWError> HNSWIndex::search_with_filter(
    std::span<const float>, size_t, size_t, const SlotPredicate&, size_t, size_t, bool*) const;
template Result<std::vector<uint32_t>, HNSWError> HNSWIndex::search_layer_with_filter_mono(
    std::span<const float>, std::span<const uint32_t>, size_t, uint8_t, const SlotPredicate&) const;
template void HNSWIndex::collect_matching_neighbors_acorn1(uint32_t, uint8_t,
                                                           const LayerSearchState&,
                                                           const SlotPredicate&, size_t,
                                                           std::vector<uint32_t>&) const;
template void HNSWIndex::post_filter(std::vector<SearchResult>&, const SlotPredicate&);

template Result<std::vector<SearchResult>, HNSWError> HNSWIndex::search_with_filter(
    std::span<const float>, size_t, size_t, const SlotSetPredicate&, size_t, size_t, bool*) const;
template Result<std::vector<uint32_t>, HNSWError> HNSWIndex::search_layer_with_filter_mono(
    std::span<const float>, std::span<const uint32_t>, size_t, uint8_t,
    const SlotSetPredicate&) const;
template void HNSWIndex::collect_matching_neighbors_acorn1(uint32_t, uint8_t,
                                                           const LayerSearchState&,
                                                           const SlotSetPredicate&, size_t,
                                                           std::vector<uint32_t>&) const;
template void HNSWIndex::post_filter(std::vector<SearchResult>&, const SlotSetPredicate&);

}  // namespace kovadb::hnsw
