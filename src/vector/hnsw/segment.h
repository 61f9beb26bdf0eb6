// Segments of a segment manager: the mutable segment that takes inserts (a graph plus its
// node-to-slot list), the immutable frozen copy it becomes when full, and the frozen
// segment's own level-0 search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
  uint32_t id = 0;        // node id inside the segment that produced the hit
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

  // The frozen copy: full-precision node storage with every node's vector (dequantised, or
  // the buffered vector before training, when the source is SQ8), level-0 and upper-level
  // links, level and record slot. Nothing is searched or re-linked.
  FrozenSegment freeze() &&;

  const HNSWIndex& index() const { return index_; }
  HNSWIndex& mutable_index() { return index_; }
  const std::vector<uint32_t>& slots() const { return slots_; }
  std::vector<uint32_t>& mutable_slots() { return slots_; }
  uint64_t id() const { return id_; }
  void set_id(uint64_t id) { id_ = id; }
  uint64_t capacity() const { return capacity_; }
  size_t len() const { return index_.len(); }

 private:
  HNSWIndex index_;
  std::vector<uint32_t> slots_;
  uint64_t id_ = 0;
  uint64_t capacity_ = 0;
};

// An immutable copy of a frozen mutable segment. Every node's slot field holds its record
// slot. Thread-safe: search only reads, with per-thread visit marks.
class FrozenSegment {
 public:
  FrozenSegment(NodeStorage storage, std::optional<uint32_t> entry_point, uint64_t id,
                const HNSWParams& params, DistanceMetric metric);
  FrozenSegment(FrozenSegment&&) noexcept = default;
  FrozenSegment& operator=(FrozenSegment&&) noexcept = default;

  // Appends at most k hits to `out`, ascending by distance: a best-first search over level 0
  // from the entry point with a result list of ef. L2 hits carry the Euclidean distance.
  // Nothing is appended without an entry point or nodes.
  void search(std::span<const float> query, size_t k, size_t ef,
              std::vector<SegmentSearchResult>& out) const;

  const NodeStorage& storage() const { return storage_; }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  uint64_t id() const { return id_; }
  const HNSWParams& params() const { return params_; }
  DistanceMetric metric() const { return metric_; }
  size_t len() const { return storage_.len(); }

 private:
  NodeStorage storage_;
  std::optional<uint32_t> entry_point_;
  uint64_t id_ = 0;
  HNSWParams params_;
  DistanceMetric metric_ = DistanceMetric::kL2;
};

}  // namespace kovadb::hnsw
