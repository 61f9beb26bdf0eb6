// Segments of a segment manager: the mutable segment that takes inserts (a graph plus its
// node-to-slot list) and the immutable graph it becomes when full.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index/mod.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/types.h"

namespace kovadb::hnsw {

// What every segment of one manager is built with.
struct SegmentConfig {
  HNSWParams params;
  uint64_t dims = 0;
  // Node count at which an unquantised mutable segment is frozen; the store passes
  // kDefaultSegmentCapacity.
  uint64_t capacity = 100000;
  DistanceMetric metric = DistanceMetric::kL2;
  // Mutable segments keep SQ8 codes instead of f32 vectors.
  bool quantized = false;
};

// Capacity of quantised mutable segments, and the least capacity of a segment made by a
// parallel build or a merge.
inline constexpr uint64_t kDefaultSegmentCapacity = 100000;

// One hit of a segment search.
struct SegmentSearchResult {
  // The graph's hit id: the node id in the mutable segment; in a frozen segment, whose nodes
  // carry their record slots, the slot.
  uint32_t id = 0;
  float distance = 0.0f;  // distance to the query (L2 as the Euclidean distance)
  uint32_t slot = 0;      // record slot
};

// When frozen segments are merged into one.
struct SegmentMergePolicy {
  uint64_t min_segments = 2;        // fewer are never merged, unless max_segments is reached
  uint64_t max_segments = 8;        // this many are always merged
  uint64_t merge_threshold = 1000;  // merged once they hold this many vectors together
  float max_size_ratio = 4.0f;      // else merged when largest > ratio * smallest
  bool enabled = true;

  // The decision for frozen segments of these node counts. A merge needs two segments.
  bool should_merge(std::span<const size_t> node_counts) const;
};

class FrozenSegment;

// The segment that takes inserts: a graph whose node ids are 0, 1, 2, ... in insertion order,
// and the record slot of each node. Not thread-safe for writes; the owner (the manager)
// serialises inserts against searches.
class MutableSegment {
 public:
  // An empty full-precision segment; refuses invalid parameters with InvalidParams. Its slot
  // list has room reserved for `capacity` entries.
  static Result<MutableSegment, HNSWError> with_capacity(size_t dims, const HNSWParams& params,
                                                         DistanceMetric metric, uint64_t capacity);
  // An empty SQ8 segment of capacity kDefaultSegmentCapacity; refuses invalid parameters.
  static Result<MutableSegment, HNSWError> quantized(size_t dims, const HNSWParams& params,
                                                     DistanceMetric metric);

  MutableSegment(HNSWIndex index, std::vector<uint32_t> slots, uint64_t id, uint64_t capacity);
  MutableSegment(MutableSegment&&) noexcept = default;
  MutableSegment& operator=(MutableSegment&&) noexcept = default;

  // The record slot of node `node`: its entry in the slot list, or the id itself outside it.
  uint32_t slot_of(uint32_t node) const { return node < slots_.size() ? slots_[node] : node; }

  // The frozen form: this graph itself, in its storage form (full precision or SQ8), with this
  // slot list. Nothing is copied, searched, re-linked or rewritten.
  FrozenSegment freeze() &&;

  const HNSWIndex& index() const { return index_; }
  HNSWIndex& mutable_index() { return index_; }
  const std::vector<uint32_t>& slots() const { return slots_; }
  std::vector<uint32_t>& mutable_slots() { return slots_; }
  uint64_t id() const { return id_; }
  void set_id(uint64_t id) { id_ = id; }
  uint64_t capacity() const { return capacity_; }
  // Raises the capacity to at least `capacity`.
  void grow_capacity(uint64_t capacity) { capacity_ = std::max(capacity_, capacity); }
  void set_capacity(uint64_t capacity) { capacity_ = capacity; }
  size_t len() const { return index_.len(); }

 private:
  HNSWIndex index_;
  std::vector<uint32_t> slots_;
  uint64_t id_ = 0;
  uint64_t capacity_ = 0;
};

// An immutable graph made from a frozen mutable segment, in that segment's storage form: full
// precision, or SQ8 codes in a quantised manager, which the search measures by their
// dequantised vectors. A frozen mutable segment keeps that segment's slot list (its nodes'
// slot fields hold their node ids), so that freezing, which a single insert can cause, does
// not pass over every node; a merged segment's nodes carry their record slots in their slot
// fields. Thread-safe: search only reads, in per-thread buffers.
class FrozenSegment {
 public:
  // `slots`, when not empty, holds node i's record slot at i; the graph's slot fields then
  // hold node ids. When empty, the slot fields hold the record slots.
  FrozenSegment(HNSWIndex graph, uint64_t id, std::vector<uint32_t> slots = {})
      : graph_(std::move(graph)), slots_(std::move(slots)), id_(id) {}
  // A graph over `storage` with this entry point.
  FrozenSegment(NodeStorage storage, std::optional<uint32_t> entry_point, uint64_t id,
                const HNSWParams& params, DistanceMetric metric);
  FrozenSegment(FrozenSegment&&) noexcept = default;
  FrozenSegment& operator=(FrozenSegment&&) noexcept = default;

  // Appends at most k hits to `out`, ascending by distance: the graph's layered search with
  // width ef over full-precision or dequantised vectors (L2 hits carry the Euclidean
  // distance), each hit's slot being the node's record slot and its id the node's slot field.
  // Nothing is appended without an entry point or nodes. Argument errors are the graph's
  // (k = 0, ef < k, wrong length, non-finite values).
  Result<void, HNSWError> search(std::span<const float> query, size_t k, size_t ef,
                                 std::vector<SegmentSearchResult>& out) const;

  // The record slot of node `node`.
  uint32_t slot_of(uint32_t node) const {
    return node < slots_.size() ? slots_[node] : graph_.storage().slot(node);
  }

  const HNSWIndex& graph() const { return graph_; }
  // Node i's record slot at i, or empty when the slot fields hold the record slots.
  std::span<const uint32_t> slots() const { return slots_; }
  // Hands the graph over with every node's slot field set to its record slot; the segment is
  // left empty.
  HNSWIndex take_graph() &&;
  const NodeStorage& storage() const { return graph_.storage(); }
  std::optional<uint32_t> entry_point() const { return graph_.entry_point(); }
  uint64_t id() const { return id_; }
  const HNSWParams& params() const { return graph_.params(); }
  DistanceMetric metric() const { return graph_.metric(); }
  size_t len() const { return graph_.len(); }

 private:
  HNSWIndex graph_;
  std::vector<uint32_t> slots_;  // node -> record slot; empty when the nodes carry them
  uint64_t id_ = 0;
};

}  // namespace kovadb::hnsw
