#include "src/vector/hnsw/segment_manager.h"

#include <algorithm>
#include <utility>

#include "src/common/float_order.h"
#include "src/vector/hnsw/index/parallel.h"

namespace kovadb::hnsw {

SegmentManager::SegmentManager(MutableSegment mutable_segment, const SegmentConfig& config)
    : mutable_(std::move(mutable_segment)), config_(config) {}

Result<MutableSegment, HNSWError> SegmentManager::make_mutable(const SegmentConfig& config) {
  if (config.quantized) return MutableSegment::quantized(config.dims, config.params, config.metric);
  return MutableSegment::with_capacity(config.dims, config.params, config.metric, config.capacity);
}

Result<SegmentManager, HNSWError> SegmentManager::make(const SegmentConfig& config) {
  KOVA_ASSIGN_OR_RETURN(MutableSegment first, make_mutable(config));
  return SegmentManager(std::move(first), config);
}

Result<SegmentManager, HNSWError> SegmentManager::build_parallel_with_slots(
    const SegmentConfig& config, std::vector<std::vector<float>> vectors,
    std::vector<uint32_t> slots) {
  const size_t n = vectors.size();
  KOVA_ASSIGN_OR_RETURN(HNSWIndex index,
                        build_graph_parallel(config.dims, config.params, config.metric,
                                             config.quantized, std::move(vectors)));
  const uint64_t capacity = std::max<uint64_t>(n, kDefaultSegmentCapacity);
  return SegmentManager(MutableSegment(std::move(index), std::move(slots), 0, capacity), config);
}

Result<SegmentManager, HNSWError> SegmentManager::build_parallel_in_place(
    const SegmentConfig& config, std::span<const std::span<const float>> vectors,
    std::vector<uint32_t> slots) {
  const size_t n = vectors.size();
  KOVA_ASSIGN_OR_RETURN(HNSWIndex index,
                        build_graph_parallel_in_place(config.dims, config.params, config.metric,
                                                      config.quantized, vectors));
  const uint64_t capacity = std::max<uint64_t>(n, kDefaultSegmentCapacity);
  return SegmentManager(MutableSegment(std::move(index), std::move(slots), 0, capacity), config);
}

size_t SegmentManager::len() const {
  size_t total = mutable_.len();
  for (const auto& f : frozen_) total += f->len();
  return total;
}

Result<void, HNSWError> SegmentManager::insert(std::span<const float> vector, uint32_t slot) {
  if (mutable_.len() >= mutable_.capacity()) KOVA_TRY(freeze_mutable());
  KOVA_TRY(mutable_.mutable_index().insert(vector));
  mutable_.mutable_slots().push_back(slot);
  return {};
}

Result<void, HNSWError> SegmentManager::freeze_mutable() {
  KOVA_ASSIGN_OR_RETURN(MutableSegment fresh, make_mutable(config_));
  MutableSegment old = std::exchange(mutable_, std::move(fresh));
  if (old.len() > 0) {
    old.set_id(next_segment_id_++);
    frozen_.push_back(std::make_unique<FrozenSegment>(std::move(old).freeze()));
  }
  return apply_merge_policy();
}

Result<void, HNSWError> SegmentManager::apply_merge_policy() {
  std::vector<size_t> counts;
  counts.reserve(frozen_.size());
  for (const auto& f : frozen_) counts.push_back(f->len());
  if (!merge_policy_.should_merge(counts)) return {};
  return merge_frozen();
}

Result<void, HNSWError> SegmentManager::merge_frozen() {
  size_t total = 0;
  for (const auto& f : frozen_) total += f->len();
  if (total == 0) {
    frozen_.clear();
    return {};
  }
  // Every node of every segment, in list order and node order; the graph is built afresh on
  // the parallel builder, reading the frozen vectors in place. The frozen list stays as it is
  // until the build has succeeded.
  std::vector<std::span<const float>> vectors;
  std::vector<uint32_t> slots;
  vectors.reserve(total);
  slots.reserve(total);
  for (const auto& f : frozen_) {
    const NodeStorage& storage = f->storage();
    for (size_t i = 0; i < storage.len(); ++i) {
      const auto id = static_cast<uint32_t>(i);
      vectors.push_back(storage.vector_f32(id));
      slots.push_back(storage.slot(id));
    }
  }
  KOVA_ASSIGN_OR_RETURN(HNSWIndex merged,
                        build_graph_parallel_in_place(config_.dims, config_.params, config_.metric,
                                                      config_.quantized, vectors));
  vectors.clear();
  frozen_.clear();
  const size_t n = merged.len();
  MutableSegment segment(std::move(merged), std::move(slots), next_segment_id_++,
                         std::max<uint64_t>(n, kDefaultSegmentCapacity));
  frozen_.push_back(std::make_unique<FrozenSegment>(std::move(segment).freeze()));
  return {};
}

std::vector<HNSWIndex> SegmentManager::into_graphs() && {
  std::vector<HNSWIndex> graphs;
  graphs.reserve(frozen_.size() + 1);
  for (auto& f : frozen_) {
    if (f->len() > 0) graphs.push_back(std::move(*f).take_graph());
  }
  frozen_.clear();
  if (mutable_.len() > 0) {
    NodeStorage& storage = mutable_.mutable_index().mutable_storage();
    for (size_t i = 0; i < storage.len(); ++i) {
      const auto id = static_cast<uint32_t>(i);
      storage.set_slot(id, mutable_.slot_of(id));
    }
    graphs.push_back(std::move(mutable_.mutable_index()));
  }
  return graphs;
}

Result<std::vector<SegmentSearchResult>, HNSWError> SegmentManager::search(
    std::span<const float> query, size_t k, size_t ef) const {
  KOVA_ASSIGN_OR_RETURN(std::vector<SearchResult> own, mutable_.index().search(query, k, ef));
  std::vector<SegmentSearchResult> hits;
  hits.reserve(own.size() + frozen_.size() * k);
  for (const SearchResult& r : own) hits.push_back({r.id, r.distance, mutable_.slot_of(r.id)});
  for (const auto& f : frozen_) KOVA_TRY(f->search(query, k, ef, hits));
  // Stable: on equal distances the mutable hits stay first, then the frozen segments' in list
  // order. NaN distances go last.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SegmentSearchResult& a, const SegmentSearchResult& b) {
                     return total_less(a.distance, b.distance);
                   });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace kovadb::hnsw
