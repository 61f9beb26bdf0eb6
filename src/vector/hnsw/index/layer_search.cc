// Layer search, k-NN search and exact re-scoring of hnsw::HNSWIndex.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "src/common/float_order.h"
#include "src/vector/hnsw/index/layer_distance.h"
#include "src/vector/hnsw/index/mod.h"

namespace kovadb::hnsw {
namespace {

// Neighbours whose vectors are fetched ahead of the one being scored.
constexpr size_t kPrefetchAhead = 4;
// The same for SQ8 codes and dequantised vectors, fetched whole, one at a time.
constexpr size_t kCodePrefetchAhead = 2;
// SQ8 codes scored four at a time.
constexpr size_t kSq8Group = 4;

// The distance a hit reports, from a full-precision or dequantised vector.
// `q_norm` and `v_norm` are the squared norms of q and v (read for cosine only).
float reported_distance(DistanceMetric metric, std::span<const float> q, std::span<const float> v,
                        float q_norm, float v_norm) {
  switch (metric) {
    case DistanceMetric::kL2:
      return std::sqrt(distance::l2_distance_squared(q, v));
    case DistanceMetric::kCosine:
      return distance::cosine_distance_with_norms(q, v, q_norm, v_norm);
    case DistanceMetric::kNegDot:
      return -distance::dot_product(q, v);
  }
  return distance::metric_distance(metric, q, v);
}

}  // namespace

bool HNSWIndex::prepare_query(std::span<const float> query, PreparedQuery& out) const {
  if (!storage_.sq8_trained() || !storage_.sq8_params().has_value()) return false;
  const auto& params = *storage_.sq8_params();
  out.codes.resize(query.size());
  params.quantize_into(query, out.codes.data());
  float norm = -0.0f;
  for (float x : query) {
    float p = x * x;
    norm = norm + p;
  }
  out.norm = norm;
  out.code_sum = compression::scalar::code_sum(out.codes);
  return true;
}

float HNSWIndex::query_norm(std::span<const float> query) const {
  return metric_ == DistanceMetric::kCosine ? distance::norm_squared(query) : 0.0f;
}

template <typename M>
inline bool HNSWIndex::layer_distance(std::span<const float> query, float q_norm,
                                      const PreparedQuery* prepared, uint32_t n, float* scratch,
                                      float& out) const {
  return internal::layer_distance<M>(storage_, query, q_norm, prepared, n, scratch, out);
}

template <typename M>
Result<void, HNSWError> HNSWIndex::layer_search(QueryBuffers& b, std::span<const float> query,
                                                float q_norm, const PreparedQuery* prepared,
                                                std::span<const uint32_t> entry_points, size_t ef,
                                                uint8_t level) const {
  b.begin_search();
  if (storage_.sq8_enabled()) b.vector_a.resize(storage_.dims());
  float* scratch = b.vector_a.data();
  // The query's share of every SQ8 estimate, and the kernels, worked out once per walk.
  compression::scalar::Sq8QueryTerms terms;
  const bool sq8_terms = prepared != nullptr && storage_.sq8_params().has_value();
  if (sq8_terms)
    terms = compression::scalar::Sq8QueryTerms::make(*storage_.sq8_params(), *prepared);
  // Stamps for every node of the graph from the start; the marking loop below grows them only
  // for an id beyond the graph.
  if (b.stamps.size() < storage_.len()) b.stamps.resize(storage_.len(), 0);

  // Node x at distance d joins the nodes to expand and the results when there is room or it
  // beats the farthest result, which then drops out (LayerSearchState::offer, on this walk's
  // heaps).
  const auto offer = [&b, ef](float d, uint32_t x) {
    const bool full = !b.results.empty() && b.results.size() >= ef;
    if (full && !(distance_order_bits(d) < distance_order_bits(b.results.front().distance))) {
      return;
    }
    layer_heap::push_nearest(b.frontier, candidate_key(d, x));
    if (full && ef > 0) {
      // d beats the farthest result's distance, so it is nearer by (distance, id) too: adding
      // it and dropping the farthest is replacing the farthest.
      layer_heap::replace_farthest(b.results, {d, x});
    } else {
      layer_heap::push_farthest(b.results, {d, x});
      if (b.results.size() > ef) {
        std::pop_heap(b.results.begin(), b.results.end(), FarthestOnTop{});
        b.results.pop_back();
      }
    }
  };

  for (uint32_t p : entry_points) {
    if (b.is_visited(p)) continue;
    b.visit(p);
    b.pending.push_back(p);
  }
  for (uint32_t p : b.pending) {
    float d;
    if (!layer_distance<M>(query, q_norm, prepared, p, scratch, d))
      return unexpected(HNSWError::vector_not_found(p));
    layer_heap::push_nearest(b.frontier, candidate_key(d, p));
    layer_heap::push_farthest(b.results, {d, p});
  }

  while (!b.frontier.empty()) {
    const uint64_t top = layer_heap::pop_nearest(b.frontier);
    const auto c_id = static_cast<uint32_t>(top);
    // Stop once the nearest node left is farther than every result (a NaN farthest result
    // stops nothing: its bits are the greatest).
    if (!b.results.empty() &&
        distance_order_bits(b.results.front().distance) < static_cast<uint32_t>(top >> 32)) {
      break;
    }

    std::span<const uint32_t> neighbors;
    if (level == 0) {
      neighbors = storage_.level0_neighbors(c_id);
      // The nearest candidate left is likely expanded next: fetch its list meanwhile.
      if (!b.frontier.empty()) storage_.prefetch_list(static_cast<uint32_t>(b.frontier.front()));
    } else {
      const auto& upper = storage_.upper_lists(c_id);
      if (upper.size() >= level) neighbors = upper[level - 1];
    }
    // The unvisited neighbours, in list order, each marked visited as it is kept (so an id
    // listed twice is kept once). Kept or not, every id is written, and the count advances by
    // the test's outcome: about a third of the neighbours are new, in no pattern a branch
    // predictor could learn. With no branch on a stamp, their loads all start at once.
    // `pending` and `batch_distances` only grow: their first `count` entries are this
    // expansion's, and shrinking them would have the next one fill them with zeros again.
    if (b.pending.size() < neighbors.size()) b.pending.resize(neighbors.size());
    size_t count = 0;
    {
      uint32_t* out = b.pending.data();
      const uint16_t generation = b.generation;
      uint16_t* stamps = b.stamps.data();
      size_t stamp_count = b.stamps.size();
      for (uint32_t x : neighbors) {
        if (x >= stamp_count) {
          b.stamps.resize(static_cast<size_t>(x) + 1, 0);
          stamps = b.stamps.data();
          stamp_count = b.stamps.size();
        }
        const bool fresh = stamps[x] != generation;
        stamps[x] = generation;
        out[count] = x;
        count += fresh ? 1 : 0;
      }
    }
    // Each vector's first lines are fetched a few neighbours before it is scored; the
    // processor's own prefetcher streams the rest once the kernel starts reading. Fetching
    // every line ahead fills the load buffers and stalls the search on long vectors.
    const bool full_precision = !storage_.sq8_enabled();
    const bool batched = full_precision || (sq8_terms && count >= 2);
    if (full_precision || !batched) {
      for (size_t i = 0; i < count && i < kPrefetchAhead; ++i) {
        storage_.prefetch_vector_head(b.pending[i]);
      }
      if constexpr (std::is_same_v<M, Cosine>) {
        if (full_precision) {
          for (size_t i = 0; i < count; ++i) storage_.prefetch_kernel_norm(b.pending[i]);
        }
      }
    } else {
      // A node's codes are a few lines: fetching every pending node's at once lets their
      // misses overlap, where fetching a few groups ahead left the walk waiting on one
      // group's misses after another. The norms and code sums are small arrays that stay
      // cached; prefetching them too only delays the codes' requests.
      for (size_t i = 0; i < count; ++i) storage_.prefetch_vector(b.pending[i]);
    }
    if (full_precision) {
      // Four vectors at a time, the next four fetched meanwhile.
      if (b.batch_distances.size() < count) b.batch_distances.resize(count);
      for (size_t i = 0; i < count; i += 4) {
        // The next four (the last one again near the end): a fixed count, so no branch of
        // this loop depends on how many are left.
        for (size_t j = i + kPrefetchAhead; j < i + 4 + kPrefetchAhead; ++j) {
          storage_.prefetch_vector_head(b.pending[std::min(j, count - 1)]);
        }
        internal::layer_distances_f32<M>(storage_, query, q_norm, b.pending.data() + i,
                                         std::min<size_t>(4, count - i),
                                         b.batch_distances.data() + i);
      }
    } else if (batched) {
      // Four nodes' codes at a time; a node without an estimate takes the one-node path.
      if (b.batch_distances.size() < count) b.batch_distances.resize(count);
      for (size_t i = 0; i < count; i += kSq8Group) {
        const uint32_t* ids = b.pending.data() + i;
        float* out = b.batch_distances.data() + i;
        const size_t n = std::min(kSq8Group, count - i);
        const auto has_estimate = [this](uint32_t id) { return storage_.has_sq8_estimate(id); };
        if (n >= 2 && std::all_of(ids, ids + n, has_estimate)) {
          if (n == kSq8Group) {
            storage_.distances_sq8_x4(terms, ids, out);
          } else {
            // A short last group repeats its last node; the extra estimates are dropped.
            const uint32_t group[kSq8Group] = {ids[0], ids[1], ids[n - 1], ids[n - 1]};
            float group_out[kSq8Group];
            storage_.distances_sq8_x4(terms, group, group_out);
            std::copy(group_out, group_out + n, out);
          }
          continue;
        }
        for (size_t j = 0; j < n; ++j) {
          if (storage_.has_sq8_estimate(ids[j])) {
            out[j] = storage_.distance_sq8_with(terms, ids[j]);
          } else if (!layer_distance<M>(query, q_norm, prepared, ids[j], scratch, out[j])) {
            return unexpected(HNSWError::vector_not_found(ids[j]));
          }
        }
      }
    }
    if (!batched) {
      for (size_t i = 0; i < count; ++i) {
        const uint32_t x = b.pending[i];
        if (i + kCodePrefetchAhead < count) {
          storage_.prefetch_vector(b.pending[i + kCodePrefetchAhead]);
        }
        float d;
        if (!layer_distance<M>(query, q_norm, prepared, x, scratch, d))
          return unexpected(HNSWError::vector_not_found(x));
        offer(d, x);
      }
      continue;
    }
    uint32_t* ids = b.pending.data();
    float* dists = b.batch_distances.data();
    size_t i = 0;
    // Until the results are full every node joins.
    for (; i < count && (b.results.empty() || b.results.size() < ef); ++i) offer(dists[i], ids[i]);
    if (i == count) continue;
    // Full: a node joins only when it beats the farthest result, and that bound only
    // tightens. The nodes that cannot beat the present bound are dropped first, without a
    // branch (most of them fail, in no predictable pattern); the few left are offered in
    // order, as before.
    const uint32_t bound = distance_order_bits(b.results.front().distance);
    size_t kept = 0;
    for (; i < count; ++i) {
      ids[kept] = ids[i];
      dists[kept] = dists[i];
      kept += distance_order_bits(dists[i]) < bound ? 1 : 0;
    }
    for (size_t j = 0; j < kept; ++j) offer(dists[j], ids[j]);
  }
  // Ascending by (distance, id): NaN last, equal distances by id.
  b.finish_sorted();
  return {};
}

Result<void, HNSWError> HNSWIndex::search_layer_internal(QueryBuffers& b,
                                                         std::span<const float> query, float q_norm,
                                                         const PreparedQuery* prepared,
                                                         std::span<const uint32_t> entry_points,
                                                         size_t ef, uint8_t level) const {
  switch (metric_) {
    case DistanceMetric::kL2:
      return layer_search<L2>(b, query, q_norm, prepared, entry_points, ef, level);
    case DistanceMetric::kCosine:
      return layer_search<Cosine>(b, query, q_norm, prepared, entry_points, ef, level);
    case DistanceMetric::kNegDot:
      return layer_search<NegDot>(b, query, q_norm, prepared, entry_points, ef, level);
  }
  return layer_search<L2>(b, query, q_norm, prepared, entry_points, ef, level);
}

Result<std::vector<uint32_t>, HNSWError> HNSWIndex::search_layer_mono(
    std::span<const float> query, std::span<const uint32_t> entry_points, size_t ef,
    uint8_t level) const {
  query_buffers::Lease lease;
  QueryBuffers& b = lease.get();
  const PreparedQuery* prepared = prepare_query(query, b.prepared) ? &b.prepared : nullptr;
  b.entry_points.assign(entry_points.begin(), entry_points.end());
  KOVA_TRY(search_layer_internal(b, query, query_norm(query), prepared, b.entry_points, ef, level));
  std::vector<uint32_t> ids;
  ids.reserve(b.sorted.size());
  for (const Candidate& c : b.sorted) ids.push_back(c.id);
  return ids;
}

Result<bool, HNSWError> HNSWIndex::validate_search_params(std::span<const float> query, size_t k,
                                                          size_t ef) const {
  if (k == 0) return unexpected(HNSWError::invalid_search_params(0, ef));
  if (ef < k) return unexpected(HNSWError::invalid_search_params(k, ef));
  if (query.size() != storage_.dims())
    return unexpected(HNSWError::dimension_mismatch(storage_.dims(), query.size()));
  if (!all_finite_vector(query)) return unexpected(HNSWError::invalid_vector());
  return storage_.len() == 0 || !entry_point_.has_value();
}

Result<float, HNSWError> HNSWIndex::distance_exact_with(std::span<const float> query, float q_norm,
                                                        const PreparedQuery* prepared,
                                                        uint32_t node, QueryBuffers& b) const {
  if (!storage_.sq8_enabled()) {
    const float v_norm = metric_ == DistanceMetric::kCosine ? storage_.kernel_norm(node) : 0.0f;
    return reported_distance(metric_, query, storage_.vector_f32(node), q_norm, v_norm);
  }
  if (storage_.sq8_trained() && storage_.sq8_params().has_value()) {
    if (prepared == nullptr) {
      prepare_query(query, b.prepared_node);
      prepared = &b.prepared_node;
    }
    auto e = storage_.distance_sq8(*prepared, node);
    // The estimate can dip below zero for a query equal to a stored vector; that is an
    // exact match, not a NaN.
    if (e.has_value()) return std::sqrt(std::max(*e, 0.0f));
  }
  b.vector_b.resize(storage_.dims());
  if (!storage_.get_dequantized_into(node, b.vector_b.data()))
    return unexpected(HNSWError::vector_not_found(node));
  return reported_distance(metric_, query, b.vector_b, q_norm, query_norm(b.vector_b));
}

Result<float, HNSWError> HNSWIndex::distance_exact(std::span<const float> query,
                                                   uint32_t node) const {
  query_buffers::Lease lease;
  return distance_exact_with(query, query_norm(query), nullptr, node, lease.get());
}

Result<void, HNSWError> HNSWIndex::search_impl(QueryBuffers& b, std::span<const float> query,
                                               size_t k, size_t ef,
                                               std::vector<SearchResult>& out) const {
  const PreparedQuery* prepared = prepare_query(query, b.prepared) ? &b.prepared : nullptr;
  const float q_norm = query_norm(query);
  const uint32_t entry = *entry_point_;
  b.entry_points.assign(1, entry);
  for (int lc = storage_.level(entry); lc >= 1; --lc) {
    KOVA_TRY(search_layer_internal(b, query, q_norm, prepared, b.entry_points, 1,
                                   static_cast<uint8_t>(lc)));
    b.entry_points.clear();
    for (const Candidate& c : b.sorted) b.entry_points.push_back(c.id);
  }
  KOVA_TRY(search_layer_internal(b, query, q_norm, prepared, b.entry_points, std::max(k, ef), 0));
  if (!storage_.sq8_enabled()) {
    // Over full-precision vectors the layer search already computed the reported distance:
    // it is the same formula with the same kernels (the square root of it for L2).
    for (const Candidate& c : b.sorted) {
      const float d = metric_ == DistanceMetric::kL2 ? std::sqrt(c.distance) : c.distance;
      out.push_back({storage_.slot(c.id), d});
    }
  } else {
    for (const Candidate& c : b.sorted) {
      float d;
      if (prepared != nullptr && storage_.has_sq8_estimate(c.id)) {
        // The walk's distance is the SQ8 estimate distance_exact_with would compute again.
        d = std::sqrt(std::max(c.distance, 0.0f));
      } else {
        KOVA_ASSIGN_OR_RETURN(d, distance_exact_with(query, q_norm, prepared, c.id, b));
      }
      out.push_back({storage_.slot(c.id), d});
    }
  }
  std::sort(out.begin(), out.end(), [](const SearchResult& x, const SearchResult& y) {
    return total_less(x.distance, y.distance);
  });
  if (out.size() > k) out.resize(k);
  return {};
}

Result<void, HNSWError> HNSWIndex::search_into(std::span<const float> query, size_t k, size_t ef,
                                               std::vector<SearchResult>& out) const {
  out.clear();
  KOVA_ASSIGN_OR_RETURN(bool empty, validate_search_params(query, k, ef));
  if (empty) return {};
  query_buffers::Lease lease;
  auto done = search_impl(lease.get(), query, k, ef, out);
  if (!done) out.clear();
  return done;
}

Result<std::vector<SearchResult>, HNSWError> HNSWIndex::search(std::span<const float> query,
                                                               size_t k, size_t ef) const {
  std::vector<SearchResult> out;
  KOVA_TRY(search_into(query, k, ef, out));
  return out;
}

}  // namespace kovadb::hnsw
