#include "src/vector/hnsw/segment.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "src/common/float_order.h"

namespace kovadb::hnsw {

bool SegmentMergePolicy::should_merge(std::span<const size_t> node_counts) const {
  const size_t n = node_counts.size();
  if (!enabled || n < 2) return false;
  if (n >= max_segments) return true;
  if (n < min_segments) return false;
  uint64_t total = 0;
  for (size_t c : node_counts) total += c;
  if (total >= merge_threshold) return true;
  const auto [smallest, largest] = std::minmax_element(node_counts.begin(), node_counts.end());
  const float ratio =
      static_cast<float>(*largest) / static_cast<float>(std::max<size_t>(*smallest, 1));
  return ratio > max_size_ratio;
}

Result<MutableSegment, HNSWError> MutableSegment::with_capacity(size_t dims,
                                                                const HNSWParams& params,
                                                                DistanceMetric metric,
                                                                uint64_t capacity) {
  KOVA_ASSIGN_OR_RETURN(HNSWIndex index, HNSWIndex::make(dims, params, metric, false));
  std::vector<uint32_t> slots;
  slots.reserve(capacity);
  return MutableSegment(std::move(index), std::move(slots), 0, capacity);
}

Result<MutableSegment, HNSWError> MutableSegment::quantized(size_t dims, const HNSWParams& params,
                                                            DistanceMetric metric) {
  KOVA_ASSIGN_OR_RETURN(HNSWIndex index, HNSWIndex::make(dims, params, metric, true));
  return MutableSegment(std::move(index), {}, 0, kDefaultSegmentCapacity);
}

MutableSegment::MutableSegment(HNSWIndex index, std::vector<uint32_t> slots, uint64_t id,
                               uint64_t capacity)
    : index_(std::move(index)), slots_(std::move(slots)), id_(id), capacity_(capacity) {}

FrozenSegment MutableSegment::freeze() && {
  // The graph itself becomes the frozen segment, in the form it has: full-precision vectors,
  // or SQ8 codes (the buffered vectors before training), so that freezing a quantised segment
  // costs no full-precision copy of its vectors. The slot list goes with it.
  FrozenSegment frozen(std::move(index_), id_, std::move(slots_));
  MutableSegment released = std::move(*this);
  (void)released;
  return frozen;
}

FrozenSegment::FrozenSegment(NodeStorage storage, std::optional<uint32_t> entry_point, uint64_t id,
                             const HNSWParams& params, DistanceMetric metric)
    : graph_(HNSWIndex::from_parts(std::move(storage), entry_point, params, 0, metric)), id_(id) {}

Result<void, HNSWError> FrozenSegment::search(std::span<const float> query, size_t k, size_t ef,
                                              std::vector<SegmentSearchResult>& out) const {
  // One result buffer per thread: a warm thread searches without allocating.
  thread_local std::vector<SearchResult> hits;
  // An SQ8 segment is measured by its dequantised vectors, as it was when frozen segments held
  // a full-precision copy of them: the same hits, and the copy is not kept.
  KOVA_TRY(graph_.search_dequantized_into(query, k, ef, hits));
  // A hit's id is its node's slot field: the node id when the segment keeps a slot list.
  for (const SearchResult& h : hits) {
    out.push_back({h.id, h.distance, h.id < slots_.size() ? slots_[h.id] : h.id});
  }
  return {};
}

HNSWIndex FrozenSegment::take_graph() && {
  NodeStorage& storage = graph_.mutable_storage();
  for (size_t i = 0; i < slots_.size() && i < storage.len(); ++i) {
    storage.set_slot(static_cast<uint32_t>(i), slots_[i]);
  }
  std::vector<uint32_t>().swap(slots_);
  return std::move(graph_);
}

}  // namespace kovadb::hnsw
