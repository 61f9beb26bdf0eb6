// Unfiltered, filtered and batch vector search of VectorStore.
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/common/float_order.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

CoreError query_dimension_mismatch(uint64_t expected, size_t actual) {
  return CoreError(
      fmt::format("Query dimension mismatch: expected {}, got {}", expected, actual));
}

CoreError segment_search_failed(const hnsw::HNSWError& e) {
  return CoreError::wrapping(e, fmt::format("Segment search failed: {}", e.message()));
}

// Ascending distance, NaN after every number, the lower slot first on equal distances: the
// order of a stable sort of hits collected in slot order.
bool hit_less(const RawHit& a, const RawHit& b) {
  // The algorithms below need a strict weak ordering, which a plain less-than on floats does not
  // give once a NaN appears. The slot tie-break also makes the outcome repeatable, although
  // nth_element and sort are both unstable.
  int c = total_compare(a.distance, b.distance);
  return c != 0 ? c < 0 : a.slot < b.slot;
}

// Keeps the first k of `hits` under `less`, sorted. Costs O(n log k) rather than a full sort.
template <typename T, typename Less>
void keep_smallest(std::vector<T>& hits, uint64_t k, Less less) {
  // With 5 hits and k = 2, nth_element moves the two smallest to the front in any order, the other
  // three are erased and only two are sorted. A k of zero erases everything; a k at or above the
  // size just sorts. The cast cannot overflow because k is below the size here.
  if (hits.size() > k) {
    auto kth = hits.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(hits.begin(), kth, hits.end(), less);
    hits.erase(kth, hits.end());
  }
  std::sort(hits.begin(), hits.end(), less);
}

// Gives each result its own copy of the metadata. A record without metadata yields an empty
// object, so the pointer is never null.
std::unique_ptr<nlohmann::json> metadata_or_empty(const Record& record) {
  return std::make_unique<nlohmann::json>(record.metadata ? *record.metadata
                                                          : nlohmann::json::object());
}

}  // namespace

Result<void, CoreError> VectorStore::check_query(std::span<const float> query) const {
  if (query.size() != record_store_.dimensions()) {
    return unexpected(query_dimension_mismatch(record_store_.dimensions(), query.size()));
  }
  return {};
}

// Distance on the scale callers see. For L2 the root is taken: (0, 0) to (3, 4) has squared
// distance 25 and returns 5.
float VectorStore::exact_distance(std::span<const float> query,
                                  std::span<const float> vector) const {
  switch (metric_) {
    case distance::DistanceMetric::kL2:
      return std::sqrt(distance::l2_distance_squared(query, vector));
    case distance::DistanceMetric::kCosine:
      return distance::cosine_distance(query, vector);
    case distance::DistanceMetric::kNegDot:
      return distance::neg_dot_distance(query, vector);
  }
  // Reached only if the metric holds a value outside the enumerators; it is then treated as L2.
  return std::sqrt(distance::l2_distance_squared(query, vector));
}

Result<SearchResults, CoreError> VectorStore::search_with_options_readonly(
    std::span<const float> query, uint64_t k, const MetadataFilter* filter,
    std::optional<uint64_t> ef, std::optional<float> max_distance) const {
  SearchResults results;
  if (filter != nullptr) {
    KOVA_ASSIGN_OR_RETURN(results, knn_search_with_filter_ef_readonly(query, k, *filter, ef));
  } else {
    // The search width is never below k, even when the caller passes a smaller ef.
    const uint64_t ef_used = std::max(k, ef.value_or(ef_search_));
    KOVA_ASSIGN_OR_RETURN(std::vector<RawHit> hits, knn_search_ef(query, k, ef_used));
    results = hits_to_results(hits);
    // Conversion can drop hits, so an empty list while live records exist triggers one exact scan.
    // With k = 0 that scan also returns nothing.
    if (results.empty() && record_store_.live_count() != 0) {
      KOVA_ASSIGN_OR_RETURN(hits, knn_search_brute_force(query, k));
      results = hits_to_results(hits);
    }
  }
  if (max_distance.has_value()) {
    const float bound = *max_distance;
    // The negated comparison also drops NaN distances, which a test for greater than the bound
    // would keep. The cut comes after the search, so fewer than k results may remain and none are
    // fetched to replace them.
    std::erase_if(results, [bound](const SearchResult& r) { return !(r.distance <= bound); });
  }
  return results;
}

SearchResults VectorStore::hits_to_results(std::span<const RawHit> hits) const {
  SearchResults out;
  out.reserve(hits.size());
  for (const RawHit& hit : hits) {
    // Slots are 64 bits wide in hits but 32 in the record table; narrowing a larger one would wrap
    // round to an unrelated record. Skipped hits leave the output shorter, with its order
    // unchanged.
    if (hit.slot > UINT32_MAX) continue;
    auto slot = static_cast<uint32_t>(hit.slot);
    if (record_store_.is_deleted(slot)) continue;
    const Record* record = record_store_.record_at(slot);
    if (record == nullptr) continue;
    out.emplace_back(record->id, hit.distance, metadata_or_empty(*record));
  }
  return out;
}

Result<std::vector<RawHit>, CoreError> VectorStore::knn_search_ef(std::span<const float> query,
                                                                  uint64_t k,
                                                                  uint64_t ef) const {
  // Checked before the empty-store return, so a query of the wrong length is an error even when
  // there is nothing to search.
  KOVA_TRY(check_query(query));
  const size_t segment_nodes = segments_ != nullptr ? segments_->len() : 0;
  const size_t graph_nodes = hnsw_index_ != nullptr ? hnsw_index_->vector_count() : 0;
  if (record_store_.live_count() == 0 && segment_nodes == 0 && graph_nodes == 0) {
    return std::vector<RawHit>{};
  }
  // Everything below dereferences the graph whenever there are no segments, so this test must
  // guarantee that one of the two exists.
  if (!has_vector_index()) return knn_search_brute_force(query, k);

  // The index also holds the nodes of deleted and replaced records, which the results cannot
  // use. Asking for k scaled by nodes / live keeps about k live hits among those returned, so
  // deletions do not eat into k. No search returns more hits than the index holds nodes, and a
  // width beyond the node count explores no further, so both are capped there: a huge k
  // reserves nothing up front.
  const uint64_t nodes = segments_ != nullptr ? segment_nodes : hnsw_index_->len();
  const uint64_t live = record_store_.live_count();
  uint64_t fetch = k;
  if (live != 0 && nodes > live) {
    // With k = 10, 6000 nodes and 4000 live records, this gives 10 * 6000 / 4000 = 15. Floating
    // point keeps the product from wrapping in 64 bits, and taking the minimum with the node count
    // before the cast keeps the value in range.
    const long double scaled = std::ceil(static_cast<long double>(std::min<uint64_t>(k, nodes)) *
                                         static_cast<long double>(nodes) /
                                         static_cast<long double>(live));
    fetch = std::max<uint64_t>(k, static_cast<uint64_t>(std::min<long double>(scaled, nodes)));
  }
  const uint64_t k_used = std::min<uint64_t>(fetch, nodes);
  const uint64_t ef_used = std::max(k_used, std::min<uint64_t>(std::max(ef, fetch), nodes));

  std::vector<RawHit> hits;
  const bool quantised = segments_ != nullptr ? segments_->config().quantized
                                              : hnsw_index_->index().storage().sq8_enabled();
  // Rescoring receives the uncapped fetch and ef because it applies its own oversampling and node
  // cap. With rescoring off, hits keep the distances the index reported.
  if (quantised && rescore_) {
    KOVA_ASSIGN_OR_RETURN(hits, knn_search_with_rescore(query, fetch, ef));
  } else if (segments_ != nullptr) {
    if (k_used != 0) {
      auto found = segments_->search(query, k_used, ef_used);
      if (!found.has_value()) {
        return unexpected(segment_search_failed(found.error()));
      }
      hits.reserve(found->size());
      for (const hnsw::SegmentSearchResult& h : *found) hits.push_back(RawHit{h.slot, h.distance});
    }
  } else if (k_used != 0) {
    KOVA_ASSIGN_OR_RETURN(auto found, hnsw_index_->search_ef(query, k_used, ef_used));
    hits.reserve(found.size());
    for (const auto& [slot, d] : found) hits.push_back(RawHit{slot, d});
  }
  // Dead slots must go before the cut to k. Cutting first would let deleted records push live ones
  // out of the answer.
  std::erase_if(hits, [this](const RawHit& h) {
    return h.slot > UINT32_MAX || !record_store_.is_live(static_cast<uint32_t>(h.slot));
  });
  if (hits.size() > k) hits.resize(k);
  // The nearest nodes may all belong to deleted or replaced records; the exact scan then answers
  // in their place.
  if (hits.empty() && live != 0) return knn_search_brute_force(query, k);
  return hits;
}

// Takes candidates from the index, recomputes each distance from the full vector in the record
// table, and re-sorts. The caller passes its scaled fetch as k and removes dead slots afterwards.
Result<std::vector<RawHit>, CoreError> VectorStore::knn_search_with_rescore(
    std::span<const float> query, uint64_t k, uint64_t ef) const {
  // Candidates: ceil(oversample * k), computed in f32.
  const float wanted = std::ceil(oversample_ * static_cast<float>(k));
  // An oversample of 1.5 with k = 15 gives 22.5, rounded up to 23. Saturation matters for a huge
  // k, where the float can exceed what 64 bits hold and a plain cast would be undefined.
  const uint64_t candidates = saturating_cast<uint64_t>(wanted);
  // The segments, when present, hold the candidates; else the graph.
  const uint64_t nodes = segments_ != nullptr ? segments_->len() : hnsw_index_->len();
  const uint64_t c = std::min(candidates, nodes);
  std::vector<RawHit> hits;
  if (c == 0) return hits;
  const uint64_t ef_used = std::max(c, std::min<uint64_t>(std::max(ef, candidates), nodes));
  std::vector<std::pair<uint64_t, float>> found;
  if (segments_ != nullptr) {
    auto segment_hits = segments_->search(query, c, ef_used);
    if (!segment_hits.has_value()) {
      return unexpected(segment_search_failed(segment_hits.error()));
    }
    found.reserve(segment_hits->size());
    for (const hnsw::SegmentSearchResult& h : *segment_hits) found.emplace_back(h.slot, h.distance);
  } else {
    KOVA_ASSIGN_OR_RETURN(found, hnsw_index_->search_ef(query, c, ef_used));
  }
  hits.reserve(found.size());
  for (const auto& [slot, d] : found) {
    if (slot > UINT32_MAX) continue;
    const Record* record = record_store_.record_at(static_cast<uint32_t>(slot));
    if (record == nullptr) continue;
    hits.push_back(RawHit{slot, std::sqrt(distance::l2_distance_squared(query, record->vector))});
  }
  // Equal distances keep the order in which the index returned them, unlike the slot order of the
  // exact scans.
  std::stable_sort(hits.begin(), hits.end(), [](const RawHit& a, const RawHit& b) {
    return total_less(a.distance, b.distance);
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Visits every live record, so its cost grows with the store. It serves stores without an index
// and is the fallback when an index search yields nothing usable.
Result<std::vector<RawHit>, CoreError> VectorStore::knn_search_brute_force(
    std::span<const float> query, uint64_t k) const {
  KOVA_TRY(check_query(query));
  std::vector<RawHit> hits;
  if (record_store_.live_count() == 0) return hits;
  hits.reserve(record_store_.live_count());
  for (RecordStore::LiveEntry e : record_store_.iter_live()) {
    hits.push_back(RawHit{e.slot, exact_distance(query, e.record.vector)});
  }
  keep_smallest(hits, k, hit_less);
  return hits;
}

bool VectorStore::slot_in_filter_bitmap(uint32_t slot, const SlotSet& bitmap) const {
  if (record_store_.is_deleted(slot)) return false;
  if (slot >= record_store_.slot_count()) return false;
  return bitmap.contains(slot);
}

bool VectorStore::slot_matches_filter(uint32_t slot, const MetadataFilter& filter) const {
  if (record_store_.is_deleted(slot)) return false;
  if (slot >= record_store_.slot_count()) return false;
  const Record* record = record_store_.record_at(slot);
  // Missing metadata is judged as an empty object, as in the exact scan, so both paths select the
  // same records.
  if (record == nullptr || !record->metadata) return filter.matches(nlohmann::json::object());
  return filter.matches(*record->metadata);
}

Result<SearchResults, CoreError> VectorStore::knn_search_with_filter_ef_readonly(
    std::span<const float> query, uint64_t k, const MetadataFilter& filter,
    std::optional<uint64_t> ef) const {
  const uint64_t ef_used = std::max(k, ef.value_or(ef_search_));
  // When no bitmap comes back, the filter is evaluated record by record. The callees only borrow a
  // pointer to this local, which outlives both calls.
  std::optional<SlotSet> bitmap = filter.evaluate_bitmap(metadata_index_);
  // Without a single graph, filtered queries are answered exactly, even when segments exist, and
  // ef has no effect.
  if (hnsw_index_ == nullptr) {
    return filtered_exact_scan(query, k, filter, bitmap ? &*bitmap : nullptr);
  }
  if (query.size() != hnsw_index_->dimensions()) {
    return unexpected(query_dimension_mismatch(hnsw_index_->dimensions(), query.size()));
  }
  return filtered_graph_search(query, k, ef_used, filter, bitmap ? &*bitmap : nullptr);
}

Result<SearchResults, CoreError> VectorStore::filtered_exact_scan(std::span<const float> query,
                                                                  uint64_t k,
                                                                  const MetadataFilter& filter,
                                                                  const SlotSet* bitmap) const {
  KOVA_TRY(check_query(query));
  const nlohmann::json empty = nlohmann::json::object();
  std::vector<RawHit> hits;
  for (RecordStore::LiveEntry e : record_store_.iter_live()) {
    // A bitmap, when present, decides alone and the filter is not evaluated.
    bool selected = bitmap != nullptr
                        ? bitmap->contains(e.slot)
                        : filter.matches(e.record.metadata ? *e.record.metadata : empty);
    if (selected) hits.push_back(RawHit{e.slot, exact_distance(query, e.record.vector)});
  }
  keep_smallest(hits, k, hit_less);
  return hits_to_results(hits);
}

// An empty optional means there is no graph; a failed search is an error inside the result. Hits
// come back raw, with dead slots still among them.
std::optional<Result<std::vector<RawHit>, CoreError>> VectorStore::single_graph_search(
    std::span<const float> query, uint64_t k, uint64_t ef) const {
  if (hnsw_index_ == nullptr) return std::nullopt;
  auto found = hnsw_index_->search_ef(query, k, ef);
  if (!found.has_value()) return Result<std::vector<RawHit>, CoreError>(unexpected(found.error()));
  std::vector<RawHit> hits;
  hits.reserve(found->size());
  for (const auto& [slot, d] : *found) hits.push_back(RawHit{slot, d});
  return hits;
}

bool VectorStore::single_graph_quantized() const {
  return hnsw_index_ != nullptr && hnsw_index_->index().storage().sq8_enabled();
}

std::vector<Result<SearchResults, CoreError>> VectorStore::search_batch_with_metadata(
    std::span<const std::vector<float>> queries, uint64_t k, std::optional<uint64_t> ef) const {
  // Sized up front so that each task writes only its own element, which needs no lock and keeps
  // answers in query order. A failing query stores its error in its own position and does not stop
  // the others.
  std::vector<Result<SearchResults, CoreError>> out(queries.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, queries.size()),
                    [&](const tbb::blocked_range<size_t>& range) {
                      for (size_t i = range.begin(); i != range.end(); ++i) {
                        out[i] = search_with_options_readonly(queries[i], k, nullptr, ef,
                                                              std::nullopt);
                      }
                    });
  return out;
}

}  // namespace kovadb::store
