// hnsw::SegmentManager: one mutable segment that takes every insert and a list of immutable
// frozen segments. A full mutable segment is frozen; frozen segments that become
// too many or too unequal are merged into one; a search asks every segment and merges the
// hits by distance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/segment.h"

namespace kovadb::hnsw {

// Owns the mutable segment and the frozen ones.
// Thread-safety: search is const and may run from many threads at once; insert,
// freeze_mutable and the merge change the manager and need exclusive access (the store's
// lock taken for writing).
class SegmentManager {
 public:
  // A manager with an empty mutable segment (SQ8 when config.quantized), no frozen segments
  // and segment number 0 next. Invalid parameters: InvalidParams.
  static Result<SegmentManager, HNSWError> make(const SegmentConfig& config);

  // One graph over the whole batch, built in parallel (the first 512 nodes on the calling
  // thread, the rest on the shared pool), as the mutable segment of a new manager. Entry i of
  // `slots` is the record slot of vector i. The mutable segment's capacity is
  // max(batch size, kDefaultSegmentCapacity), so its next insert freezes it. Invalid
  // parameters: InvalidParams; a vector of the wrong length: DimensionMismatch; a NaN or
  // infinite component: InvalidVector (the first offending vector decides, nothing is built).
  static Result<SegmentManager, HNSWError> build_parallel_with_slots(
      const SegmentConfig& config, std::vector<std::vector<float>> vectors,
      std::vector<uint32_t> slots);
  // The same over vectors the caller keeps unchanged until this returns (read in place when
  // they lie one after another in one array).
  static Result<SegmentManager, HNSWError> build_parallel_in_place(
      const SegmentConfig& config, std::span<const std::span<const float>> vectors,
      std::vector<uint32_t> slots);

  SegmentManager(SegmentManager&&) noexcept;
  SegmentManager& operator=(SegmentManager&&) noexcept;
  ~SegmentManager();

  // Freezes the mutable segment first when it is full, then inserts the vector into it and
  // records its slot. Graph errors (dimension, non-finite values) are returned unchanged.
  Result<void, HNSWError> insert(std::span<const float> vector, uint32_t slot);

  // Inserts the vectors in order with their slots, linked on the parallel builder. A
  // full-precision mutable segment takes them all, its capacity raised to hold them as a
  // parallel build sizes a segment to its batch (so a store loaded in batches grows one graph,
  // and the next insert() into the full segment freezes it). An SQ8 mutable segment, whose
  // extension scores copies of every vector it holds, takes them as insert() one by one
  // would: up to its capacity, then frozen (and merged by the policy) for a fresh one. Every
  // vector is checked first (DimensionMismatch, InvalidVector) and nothing is inserted when
  // one is refused; when the linking fails (or throws) the manager is left as before the call,
  // unless a recording is open, which then takes everything back. REQUIRES: one slot per vector.
  Result<void, HNSWError> insert_batch(std::span<const std::span<const float>> vectors,
                                       std::span<const uint32_t> slots);

  // ---- taking back a failed write ----
  // begin_undo() starts recording what the following inserts change; roll_back() then restores
  // the manager as it was at begin_undo(), and keep() ends the recording and keeps the
  // changes. While recording, a full mutable segment is frozen as usual (a roll-back takes its
  // graph back), but merges wait for keep(); a merge that fails there, in any way (an error, an
  // exhausted heap, a broken invariant), is dropped and leaves the frozen list as it was, for
  // the policy to merge after a later freeze. keep() itself does not fail.
  // REQUIRES: begin_undo() when not recording, the others when recording.
  void begin_undo();
  void roll_back();
  void keep();
  bool recording() const { return undo_ != nullptr; }

  // Replaces the mutable segment by an empty one, appends the old one as a frozen segment
  // when it holds a node (an empty one is dropped and uses no number), then applies the merge
  // policy. When the new segment cannot be made nothing changes; when a merge fails the
  // frozen list stays as it was before the merge.
  Result<void, HNSWError> freeze_mutable();

  // The k nearest vectors over all segments, ascending by distance; on equal distances the
  // mutable segment's hits first, then the frozen segments' in list order. L2 distances are
  // Euclidean. Argument errors (k = 0, ef < k, wrong length, non-finite values) come from
  // the mutable graph's search and end the whole search.
  Result<std::vector<SegmentSearchResult>, HNSWError> search(std::span<const float> query, size_t k,
                                                             size_t ef) const;

  // Vectors held: the mutable graph's node count plus every frozen segment's.
  size_t len() const;

  // Takes the manager apart: the graph of every segment that holds a node, the frozen ones in
  // list order and then the mutable one, each node's slot field set to its record slot.
  std::vector<HNSWIndex> into_graphs() &&;

  const MutableSegment& mutable_segment() const { return mutable_; }
  const std::vector<std::unique_ptr<FrozenSegment>>& frozen() const { return frozen_; }
  const SegmentMergePolicy& merge_policy() const { return merge_policy_; }
  const SegmentConfig& config() const { return config_; }
  uint64_t next_segment_id() const { return next_segment_id_; }

 private:
  SegmentManager(MutableSegment mutable_segment, const SegmentConfig& config);

  // A manager whose mutable segment is `graph`, just built over a batch, with the batch's
  // slots and capacity max(nodes, kDefaultSegmentCapacity).
  static SegmentManager with_built_segment(const SegmentConfig& config, HNSWIndex graph,
                                           std::vector<uint32_t> slots);
  // A new, empty mutable segment as the config asks.
  static Result<MutableSegment, HNSWError> make_mutable(const SegmentConfig& config);
  Result<void, HNSWError> apply_merge_policy();
  Result<void, HNSWError> merge_frozen();
  // The batch linked into the mutable segment (and the ones that replace it when it fills).
  Result<void, HNSWError> insert_batch_recorded(std::span<const std::span<const float>> vectors,
                                                std::span<const uint32_t> slots);

  struct Undo;

  MutableSegment mutable_;
  std::vector<std::unique_ptr<FrozenSegment>> frozen_;  // in the order they were made
  SegmentMergePolicy merge_policy_;
  SegmentConfig config_;
  uint64_t next_segment_id_ = 0;
  std::unique_ptr<Undo> undo_;  // while recording
};

}  // namespace kovadb::hnsw
