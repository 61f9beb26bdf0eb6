// Layer search, k-NN search and exact re-scoring of hnsw::HNSWIndex.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "src/common/float_order.h"
#include "src/vector/hnsw/index/layer_distance.h"
#include "src/vector/hnsw/index/layer_walk.h"
#include "src/vector/hnsw/index/mod.h"

namespace kovadb::hnsw {
namespace {

// The distance a hit reports, from a full-precision or dequantised vector.
// `q_norm` and `v_norm` are the squared norms of q and v (read for cosine only).
float reported_distance(DistanceMetric metric, std::span<const float> q, std::span<const float> v,
                        float q_norm, float v_norm) {
  switch (metric) {
    case DistanceMetric::kL2:
      // The walk ranks by the squared distance of metric_formula and the root is taken only for
      // the reported value: q = (0, 0) and v = (3, 4) rank by 25 and report 5. The root is
      // increasing, so it cannot reorder hits.
      return std::sqrt(distance::l2_distance_squared(q, v));
    case DistanceMetric::kCosine:
      return distance::cosine_distance_with_norms(q, v, q_norm, v_norm);
    case DistanceMetric::kNegDot:
      return -distance::dot_product(q, v);
  }
  return distance::metric_distance(metric, q, v);
}

}  // namespace

// False leaves `out` untouched, and callers then pass a null `prepared`, which sends
// layer_distance to the metric formula. `out` is reused between queries, so its code buffer is
// resized here and overwritten.
bool HNSWIndex::prepare_query(std::span<const float> query, PreparedQuery& out) const {
  if (!storage_.sq8_trained() || !storage_.sq8_params().has_value()) return false;
  const auto& params = *storage_.sq8_params();
  out.codes.resize(query.size());
  params.quantize_into(query, out.codes.data());
  // Negative zero is the identity of float addition, so the first square enters the sum unchanged.
  // The squares are added in index order: (1, 2, 2) gives 1, 5, 9.
  float norm = -0.0f;
  for (float x : query) {
    float p = x * x;
    norm = norm + p;
  }
  out.norm = norm;
  // Summed over the codes just written, so this has to follow quantize_into.
  out.code_sum = compression::scalar::code_sum(out.codes);
  return true;
}

// The run-time twin of internal::query_norm<M>. It serves stored vectors too: distance_exact_with
// calls it on a dequantised one to get `v_norm`.
float HNSWIndex::query_norm(std::span<const float> query) const {
  return metric_ == DistanceMetric::kCosine ? distance::norm_squared(query) : 0.0f;
}

// Turns the run-time metric into a marker type once per layer, so the loops of walk_layer are
// compiled for one metric and do not test it per node. `entry_points` must not view `nearest`,
// which the walk clears before it reads them.
Result<void, HNSWError> HNSWIndex::search_layer_internal(LayerWalkState& walk,
                                                         std::span<const float> query, float q_norm,
                                                         const PreparedQuery* prepared,
                                                         std::span<const uint32_t> entry_points,
                                                         size_t ef, uint8_t level,
                                                         std::vector<Candidate>& nearest) const {
  // Holds only a reference and reads lists in place without a lock, so the storage must stay
  // unchanged until the walk returns.
  const internal::StoredGraph graph{storage_};
  switch (metric_) {
    case DistanceMetric::kL2:
      return internal::walk_layer<L2>(graph, walk, query, q_norm, prepared, entry_points, ef, level,
                                      nearest);
    case DistanceMetric::kCosine:
      return internal::walk_layer<Cosine>(graph, walk, query, q_norm, prepared, entry_points, ef,
                                          level, nearest);
    case DistanceMetric::kNegDot:
      return internal::walk_layer<NegDot>(graph, walk, query, q_norm, prepared, entry_points, ef,
                                          level, nearest);
  }
  return internal::walk_layer<L2>(graph, walk, query, q_norm, prepared, entry_points, ef, level,
                                  nearest);
}

Result<std::vector<uint32_t>, HNSWError> HNSWIndex::search_layer_mono(
    std::span<const float> query, std::span<const uint32_t> entry_points, size_t ef,
    uint8_t level) const {
  // `prepared` and the walk's results both live in the leased buffers, so the lease has to last
  // until the ids are copied out.
  query_buffers::Lease lease;
  QueryBuffers& b = lease.get();
  const PreparedQuery* prepared = prepare_query(query, b.prepared) ? &b.prepared : nullptr;
  b.entry_points.assign(entry_points.begin(), entry_points.end());
  KOVA_TRY(search_layer_internal(b.walk, query, query_norm(query), prepared, b.entry_points, ef,
                                 level, b.nearest));
  std::vector<uint32_t> ids;
  ids.reserve(b.nearest.size());
  for (const Candidate& c : b.nearest) ids.push_back(c.id);
  return ids;
}

// A true value means there is nothing to search, not that the parameters are good; bad parameters
// come back as errors, even on an empty index. With k = 10, ef = 5 fails and ef = 10 passes. Zero
// k needs its own test, as no ef is below it.
Result<bool, HNSWError> HNSWIndex::validate_search_params(std::span<const float> query, size_t k,
                                                          size_t ef) const {
  if (k == 0) return unexpected(HNSWError::invalid_search_params(0, ef));
  if (ef < k) return unexpected(HNSWError::invalid_search_params(k, ef));
  if (query.size() != storage_.dims())
    return unexpected(HNSWError::dimension_mismatch(storage_.dims(), query.size()));
  if (!all_finite_vector(query)) return unexpected(HNSWError::invalid_vector());
  // search_impl dereferences entry_point_ unchecked and relies on this being false.
  return storage_.len() == 0 || !entry_point_.has_value();
}

// Picks the source in a fixed order: the stored floats when SQ8 is off, then the SQ8 estimate if
// the query is prepared and the node has one, then the dequantised vector. `dequantized` is
// scratch whose old contents do not matter.
Result<float, HNSWError> HNSWIndex::distance_exact_with(std::span<const float> query, float q_norm,
                                                        const PreparedQuery* prepared,
                                                        uint32_t node,
                                                        std::vector<float>& dequantized) const {
  if (!storage_.sq8_enabled()) {
    const float v_norm = metric_ == DistanceMetric::kCosine ? storage_.kernel_norm(node) : 0.0f;
    return reported_distance(metric_, query, storage_.vector_f32(node), q_norm, v_norm);
  }
  // A trained storage measures the query's SQ8 form, which is then at hand.
  if (prepared != nullptr) {
    auto e = storage_.distance_sq8(*prepared, node);
    // The estimate can dip below zero for a query equal to a stored vector; that is an
    // exact match, not a NaN.
    if (e.has_value()) return std::sqrt(std::max(*e, 0.0f));
  }
  dequantized.resize(storage_.dims());
  if (!storage_.get_dequantized_into(node, dequantized.data()))
    return unexpected(HNSWError::vector_not_found(node));
  // The norm comes from the dequantised floats, as in layer_distance, so a cosine uses the norm of
  // the very vector it measures.
  return reported_distance(metric_, query, dequantized, q_norm, query_norm(dequantized));
}

Result<float, HNSWError> HNSWIndex::distance_exact(std::span<const float> query,
                                                   uint32_t node) const {
  query_buffers::Lease lease;
  QueryBuffers& b = lease.get();
  const PreparedQuery* prepared = prepare_query(query, b.prepared) ? &b.prepared : nullptr;
  return distance_exact_with(query, query_norm(query), prepared, node, b.rescore_vector);
}

// REQUIRES: parameters accepted by validate_search_params, a set entry point and an empty `out`,
// since hits are appended and then all of `out` is sorted and cut.
Result<void, HNSWError> HNSWIndex::search_impl(std::span<const float> query, size_t k, size_t ef,
                                               bool estimates,
                                               std::vector<SearchResult>& out) const {
  query_buffers::Lease lease;
  QueryBuffers& b = lease.get();
  // Without `estimates` the query is not even quantised, and the null pointer makes both the walk
  // and the re-scoring measure dequantised vectors.
  const PreparedQuery* prepared =
      estimates && prepare_query(query, b.prepared) ? &b.prepared : nullptr;
  const float q_norm = query_norm(query);
  const uint32_t entry = *entry_point_;
  b.entry_points.assign(1, entry);
  // Descends greedily with width 1, each layer's nearest node becoming the entry point of the one
  // below. An entry at level 2 walks layers 2 and 1 here, then layer 0 at full width; an entry at
  // level 0 skips the loop.
  for (int lc = storage_.level(entry); lc >= 1; --lc) {
    KOVA_TRY(search_layer_internal(b.walk, query, q_norm, prepared, b.entry_points, 1,
                                   static_cast<uint8_t>(lc), b.nearest));
    // The ids are copied out because the next walk clears `nearest`.
    b.entry_points.clear();
    for (const Candidate& c : b.nearest) b.entry_points.push_back(c.id);
  }
  KOVA_TRY(search_layer_internal(b.walk, query, q_norm, prepared, b.entry_points, std::max(k, ef),
                                 0, b.nearest));
  if (!storage_.sq8_enabled()) {
    // Over full-precision vectors the layer search already computed the reported distance:
    // it is the same formula with the same kernels (the square root of it for L2).
    for (const Candidate& c : b.nearest) {
      const float d = metric_ == DistanceMetric::kL2 ? std::sqrt(c.distance) : c.distance;
      out.push_back({storage_.slot(c.id), d});
    }
  } else {
    for (const Candidate& c : b.nearest) {
      float d;
      if (prepared != nullptr && storage_.has_sq8_estimate(c.id)) {
        // The walk's distance is the SQ8 estimate distance_exact_with would compute again.
        d = std::sqrt(std::max(c.distance, 0.0f));
      } else {
        // The walk ranked this node by the metric formula on dequantised floats, which for L2 is
        // still squared, so the reported distance is computed afresh.
        KOVA_ASSIGN_OR_RETURN(d,
                              distance_exact_with(query, q_norm, prepared, c.id, b.rescore_vector));
      }
      out.push_back({storage_.slot(c.id), d});
    }
  }
  // Reported distances can order differently from the walk's: estimates of -0.2 and -0.1 both
  // become 0, and estimates may mix with dequantised distances. total_less also gives NaN a place,
  // which std::sort needs. Hits at equal distance come in no set order.
  std::sort(out.begin(), out.end(), [](const SearchResult& x, const SearchResult& y) {
    return total_less(x.distance, y.distance);
  });
  // Cut only after sorting: ef = 50 and k = 10 re-score up to 50 nodes and return the best 10.
  if (out.size() > k) out.resize(k);
  return {};
}

Result<void, HNSWError> HNSWIndex::search_checked(std::span<const float> query, size_t k, size_t ef,
                                                  bool estimates,
                                                  std::vector<SearchResult>& out) const {
  // Cleared before validation, so a rejected query or an empty index leaves no hits of an earlier
  // search.
  out.clear();
  KOVA_ASSIGN_OR_RETURN(bool empty, validate_search_params(query, k, ef));
  if (empty) return {};
  auto done = search_impl(query, k, ef, estimates, out);
  // A failed re-scoring may already have appended hits; callers get none of them.
  if (!done) out.clear();
  return done;
}

Result<void, HNSWError> HNSWIndex::search_into(std::span<const float> query, size_t k, size_t ef,
                                               std::vector<SearchResult>& out) const {
  return search_checked(query, k, ef, true, out);
}

// Differs from search_into only when the storage has trained SQ8 parameters; otherwise
// prepare_query fails there too and both take the same path.
Result<void, HNSWError> HNSWIndex::search_dequantized_into(std::span<const float> query, size_t k,
                                                           size_t ef,
                                                           std::vector<SearchResult>& out) const {
  return search_checked(query, k, ef, false, out);
}

Result<std::vector<SearchResult>, HNSWError> HNSWIndex::search(std::span<const float> query,
                                                               size_t k, size_t ef) const {
  std::vector<SearchResult> out;
  KOVA_TRY(search_into(query, k, ef, out));
  return out;
}

}  // namespace kovadb::hnsw
