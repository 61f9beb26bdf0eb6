#include "src/vector/hnsw/segment_manager.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "src/common/check.h"
#include "src/common/fault_point.h"
#include "src/common/float_order.h"
#include "src/common/undo.h"
#include "src/vector/hnsw/graph_undo.h"
#include "src/vector/hnsw/index/parallel.h"

namespace kovadb::hnsw {

// The manager as begin_undo() found it.
struct SegmentManager::Undo {
  Undo(MutableSegment& segment, size_t frozen_count, uint64_t next_id)
      : graph(segment.mutable_index()),
        slots(segment.slots().size()),
        capacity(segment.capacity()),
        frozen(frozen_count),
        next_segment_id(next_id) {}

  GraphUndo graph;  // on the mutable segment's graph
  size_t slots;     // of the mutable segment
  uint64_t capacity;
  size_t frozen;  // frozen segments; the ones after them were made while recording
  uint64_t next_segment_id;
  // Once the segment recorded from is frozen, the first segment frozen since holds its graph,
  // to be taken back with the slots and number it had.
  bool original_frozen = false;
  std::vector<uint32_t> original_slots;
  uint64_t original_id = 0;
  bool merge_waits = false;
};

SegmentManager::SegmentManager(MutableSegment mutable_segment, const SegmentConfig& config)
    : mutable_(std::move(mutable_segment)), config_(config) {}

SegmentManager::SegmentManager(SegmentManager&&) noexcept = default;
SegmentManager& SegmentManager::operator=(SegmentManager&&) noexcept = default;
SegmentManager::~SegmentManager() = default;

Result<MutableSegment, HNSWError> SegmentManager::make_mutable(const SegmentConfig& config) {
  if (config.quantized) return MutableSegment::quantized(config.dims, config.params, config.metric);
  return MutableSegment::with_capacity(config.dims, config.params, config.metric, config.capacity);
}

Result<SegmentManager, HNSWError> SegmentManager::make(const SegmentConfig& config) {
  KOVA_ASSIGN_OR_RETURN(MutableSegment first, make_mutable(config));
  return SegmentManager(std::move(first), config);
}

SegmentManager SegmentManager::with_built_segment(const SegmentConfig& config, HNSWIndex graph,
                                                  std::vector<uint32_t> slots) {
  const uint64_t capacity = std::max<uint64_t>(graph.len(), kDefaultSegmentCapacity);
  // The slot list has room for the whole capacity, as a new segment's has, so that the inserts
  // after the batch do not copy it.
  slots.reserve(capacity);
  return SegmentManager(MutableSegment(std::move(graph), std::move(slots), 0, capacity), config);
}

Result<SegmentManager, HNSWError> SegmentManager::build_parallel_with_slots(
    const SegmentConfig& config, std::vector<std::vector<float>> vectors,
    std::vector<uint32_t> slots) {
  KOVA_ASSIGN_OR_RETURN(HNSWIndex index,
                        build_graph_parallel(config.dims, config.params, config.metric,
                                             config.quantized, std::move(vectors)));
  return with_built_segment(config, std::move(index), std::move(slots));
}

Result<SegmentManager, HNSWError> SegmentManager::build_parallel_in_place(
    const SegmentConfig& config, std::span<const std::span<const float>> vectors,
    std::vector<uint32_t> slots) {
  KOVA_ASSIGN_OR_RETURN(HNSWIndex index,
                        build_graph_parallel_in_place(config.dims, config.params, config.metric,
                                                      config.quantized, vectors));
  return with_built_segment(config, std::move(index), std::move(slots));
}

size_t SegmentManager::len() const {
  size_t total = mutable_.len();
  for (const auto& f : frozen_) total += f->len();
  return total;
}

Result<void, HNSWError> SegmentManager::insert(std::span<const float> vector, uint32_t slot) {
  fault_point();
  if (mutable_.len() >= mutable_.capacity()) KOVA_TRY(freeze_mutable());
  // Room for the slot first, so that a node never lacks its slot.
  std::vector<uint32_t>& own = mutable_.mutable_slots();
  if (own.size() == own.capacity()) own.reserve(std::max<size_t>(64, 2 * own.capacity()));
  KOVA_TRY(mutable_.mutable_index().insert(vector));
  own.push_back(slot);
  return {};
}

Result<void, HNSWError> SegmentManager::insert_batch(
    std::span<const std::span<const float>> vectors, std::span<const uint32_t> slots) {
  KOVA_CHECK(vectors.size() == slots.size(), "one slot per vector");
  for (std::span<const float> v : vectors) {
    if (v.size() != config_.dims) {
      return unexpected(HNSWError::dimension_mismatch(config_.dims, v.size()));
    }
    if (!all_finite_vector(v)) return unexpected(HNSWError::invalid_vector());
  }
  if (vectors.empty()) return {};
  // Without the caller's recording, this call records its own and takes back a failure itself.
  if (undo_ != nullptr) return insert_batch_recorded(vectors, slots);
  begin_undo();
  return keep_or_roll_back([&] { return insert_batch_recorded(vectors, slots); },
                           [this] { keep(); }, [this] { roll_back(); });
}

Result<void, HNSWError> SegmentManager::insert_batch_recorded(
    std::span<const std::span<const float>> vectors, std::span<const uint32_t> slots) {
  if (!config_.quantized) mutable_.grow_capacity(mutable_.len() + vectors.size());
  for (size_t at = 0; at < vectors.size();) {
    if (mutable_.len() >= mutable_.capacity()) KOVA_TRY(freeze_mutable());
    const size_t run = std::min<size_t>(mutable_.capacity() - mutable_.len(), vectors.size() - at);
    std::vector<uint32_t>& own = mutable_.mutable_slots();
    if (own.size() + run > own.capacity()) own.reserve(std::max(own.size() + run, 2 * own.size()));
    KOVA_TRY(extend_graph(mutable_.mutable_index(), vectors.subspan(at, run)));
    own.insert(own.end(), slots.begin() + static_cast<std::ptrdiff_t>(at),
               slots.begin() + static_cast<std::ptrdiff_t>(at + run));
    at += run;
  }
  return {};
}

void SegmentManager::begin_undo() {
  KOVA_CHECK(undo_ == nullptr, "a segment manager recorded twice");
  undo_ = std::make_unique<Undo>(mutable_, frozen_.size(), next_segment_id_);
}

void SegmentManager::roll_back() {
  KOVA_CHECK(undo_ != nullptr, "a roll-back without a recording");
  std::unique_ptr<Undo> undo = std::move(undo_);
  if (undo->original_frozen) {
    // The graph comes back from its frozen segment; its nodes had their ids as slot fields.
    HNSWIndex graph = std::move(*frozen_[undo->frozen]).take_graph();
    NodeStorage& storage = graph.mutable_storage();
    for (size_t i = 0; i < storage.len(); ++i) {
      storage.set_slot(static_cast<uint32_t>(i), static_cast<uint32_t>(i));
    }
    mutable_ = MutableSegment(std::move(graph), std::move(undo->original_slots), undo->original_id,
                              undo->capacity);
  }
  undo->graph.roll_back(mutable_.mutable_index());
  mutable_.mutable_slots().resize(undo->slots);
  mutable_.set_capacity(undo->capacity);
  frozen_.resize(undo->frozen);
  next_segment_id_ = undo->next_segment_id;
}

void SegmentManager::keep() {
  KOVA_CHECK(undo_ != nullptr, "a keep without a recording");
  std::unique_ptr<Undo> undo = std::move(undo_);
  if (undo->original_frozen) {
    undo->graph.release();
  } else {
    undo->graph.keep(mutable_.mutable_index());
  }
  // The merges that waited for the recording to end. The write they follow is kept, so a
  // merge that fails (an error, an exhausted heap or address space, a broken invariant) is
  // dropped: it changes nothing that holds data, as the frozen list stays as it was until a
  // merge has succeeded, and the policy merges it after a later freeze.
  if (!undo->merge_waits) return;
  try {
    (void)apply_merge_policy();
  } catch (const std::exception&) {
  }
}

Result<void, HNSWError> SegmentManager::freeze_mutable() {
  KOVA_ASSIGN_OR_RETURN(MutableSegment fresh, make_mutable(config_));
  if (mutable_.len() == 0) {
    mutable_ = std::move(fresh);
  } else {
    // Everything that allocates comes before the segment is taken apart, so that a failure
    // loses none of its nodes.
    frozen_.reserve(frozen_.size() + 1);
    const bool original = undo_ != nullptr && !undo_->original_frozen;
    // The graph itself becomes the frozen segment, in its storage form (full precision or
    // SQ8 codes); a roll-back takes it back out.
    auto frozen = std::make_unique<FrozenSegment>(
        NodeStorage::make(config_.dims, config_.params.m, config_.params.max_level), std::nullopt,
        0, config_.params, config_.metric);
    if (original) {
      undo_->original_slots = mutable_.slots();
      undo_->original_id = mutable_.id();
      // A frozen graph changes no more: what it recorded is what a roll-back restores.
      mutable_.mutable_index().mutable_storage().set_journal(nullptr);
    }
    MutableSegment old = std::exchange(mutable_, std::move(fresh));
    old.set_id(next_segment_id_);
    *frozen = std::move(old).freeze();
    if (original) undo_->original_frozen = true;
    ++next_segment_id_;
    frozen_.push_back(std::move(frozen));
  }
  // While recording, merges wait: a merge would drop frozen segments a roll-back restores.
  if (undo_ != nullptr) {
    undo_->merge_waits = true;
    return {};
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
  // The largest segment (the first of equal ones) keeps its graph, copied, and the nodes of
  // the others are linked into the copy on the parallel builder, in list order and node
  // order, reading their vectors in place: a merge costs the nodes it adds, not the nodes
  // the store holds. The frozen list stays as it is until the merge has succeeded.
  size_t base = 0;
  for (size_t i = 1; i < frozen_.size(); ++i) {
    if (frozen_[i]->len() > frozen_[base]->len()) base = i;
  }
  // SQ8 segments hold codes: their vectors are dequantised into one scratch array for the
  // build, released with it.
  const size_t added = total - frozen_[base]->len();
  size_t coded = 0;
  for (size_t s = 0; s < frozen_.size(); ++s) {
    if (s != base && frozen_[s]->storage().sq8_enabled()) coded += frozen_[s]->len();
  }
  std::vector<float> dequantized(coded * config_.dims);
  std::vector<std::span<const float>> vectors;
  std::vector<uint32_t> slots;
  vectors.reserve(added);
  slots.reserve(added);
  float* next = dequantized.data();
  for (size_t s = 0; s < frozen_.size(); ++s) {
    if (s == base) continue;
    const NodeStorage& storage = frozen_[s]->storage();
    for (size_t i = 0; i < storage.len(); ++i) {
      const auto id = static_cast<uint32_t>(i);
      if (storage.sq8_enabled()) {
        if (!storage.get_dequantized_into(id, next)) {
          return unexpected(HNSWError::internal("a frozen node has no readable vector"));
        }
        vectors.emplace_back(next, storage.dims());
        next += storage.dims();
      } else {
        vectors.push_back(storage.vector_f32(id));
      }
      slots.push_back(frozen_[s]->slot_of(id));
    }
  }
  const size_t first = frozen_[base]->len();
  ParallelBuilder builder(frozen_[base]->graph().copy_with_room(total));
  KOVA_TRY(builder.extend(vectors));
  HNSWIndex merged = std::move(builder).into_index();
  // Every node of the merged segment carries its record slot in its slot field.
  NodeStorage& storage = merged.mutable_storage();
  for (size_t i = 0; i < first; ++i) {
    const auto id = static_cast<uint32_t>(i);
    storage.set_slot(id, frozen_[base]->slot_of(id));
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    storage.set_slot(static_cast<uint32_t>(first + i), slots[i]);
  }
  // The merged segment is made before the list is emptied: the push then moves a pointer into
  // room the list keeps, so that nothing can fail once the old segments are gone.
  fault_point();
  auto segment = std::make_unique<FrozenSegment>(std::move(merged), next_segment_id_);
  vectors.clear();
  frozen_.clear();
  frozen_.push_back(std::move(segment));
  ++next_segment_id_;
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
