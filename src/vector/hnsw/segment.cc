#include "src/vector/hnsw/segment.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "src/common/check.h"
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
  const NodeStorage& src = index_.storage();
  const size_t n = src.len();
  if (!src.sq8_enabled()) {
    // The graph itself becomes the frozen segment; its nodes take their record slots.
    NodeStorage& storage = index_.mutable_storage();
    for (size_t i = 0; i < n; ++i) {
      const auto id = static_cast<uint32_t>(i);
      storage.set_slot(id, slot_of(id));
    }
    FrozenSegment frozen(std::move(index_), id_);
    MutableSegment released = std::move(*this);
    (void)released;
    return frozen;
  }
  FrozenSegment frozen = frozen_copy(id_);
  // The source graph and its slot list go with this segment.
  MutableSegment released = std::move(*this);
  (void)released;
  return frozen;
}

FrozenSegment MutableSegment::frozen_copy(uint64_t id) const {
  const NodeStorage& src = index_.storage();
  const size_t n = src.len();
  if (!src.sq8_enabled()) {
    HNSWIndex copy = index_.copy_with_room(n);
    NodeStorage& storage = copy.mutable_storage();
    for (size_t i = 0; i < n; ++i) {
      const auto node = static_cast<uint32_t>(i);
      storage.set_slot(node, slot_of(node));
    }
    return FrozenSegment(std::move(copy), id);
  }
  const HNSWParams& params = index_.params();
  const size_t dims = src.dims();
  NodeStorage dst = NodeStorage::make(dims, params.m, params.max_level);
  dst.reserve(n);
  std::vector<float> buffer(dims);
  for (size_t i = 0; i < n; ++i) {
    const auto node = static_cast<uint32_t>(i);
    dst.allocate_node();
    // A quantised segment's frozen copy holds its dequantised vectors (the buffered vectors
    // before training), never zero codes read as floats.
    KOVA_CHECK(src.get_dequantized_into(node, buffer.data()),
               "Frozen copy of a node whose vector cannot be read");
    dst.set_vector(node, buffer);
    dst.set_neighbors_at_level(node, 0, src.level0_neighbors(node));
    const uint8_t level = src.level(node);
    dst.set_level(node, level);
    const NodeStorage::UpperLists& upper = src.upper_lists(node);
    for (size_t l = 1; l <= level && l <= upper.size(); ++l)
      dst.set_neighbors_at_level(node, static_cast<uint8_t>(l), upper[l - 1]);
    dst.set_slot(node, slot_of(node));
  }
  return FrozenSegment(HNSWIndex::from_parts(std::move(dst), index_.entry_point(), params,
                                             index_.rng_state(), index_.metric()),
                       id);
}

FrozenSegment::FrozenSegment(NodeStorage storage, std::optional<uint32_t> entry_point, uint64_t id,
                             const HNSWParams& params, DistanceMetric metric)
    : graph_(HNSWIndex::from_parts(std::move(storage), entry_point, params, 0, metric)), id_(id) {}

Result<void, HNSWError> FrozenSegment::search(std::span<const float> query, size_t k, size_t ef,
                                              std::vector<SegmentSearchResult>& out) const {
  // One result buffer per thread: a warm thread searches without allocating.
  thread_local std::vector<SearchResult> hits;
  KOVA_TRY(graph_.search_into(query, k, ef, hits));
  for (const SearchResult& h : hits) out.push_back({h.id, h.distance, h.id});
  return {};
}

}  // namespace kovadb::hnsw
