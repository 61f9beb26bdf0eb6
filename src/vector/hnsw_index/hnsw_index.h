// hnsw_index::HNSWIndex: the graph as the store and the Python module see it. Owns one
// hnsw::HNSWIndex, keeps the figures the store configures (capacity, dimension, m,
// ef_construction, ef_search), checks dimensions and reports every failure as CoreError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "src/common/bytes.h"
#include "src/common/error.h"
#include "src/common/result.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/graph_undo.h"
#include "src/vector/hnsw/index/mod.h"

namespace kovadb::hnsw_index {

using distance::DistanceMetric;

// No lock of its own: the owner holds it under the store lock, exclusive for insert,
// optimize_cache_locality and loading, shared for searches.
class HNSWIndex {
 public:
  // An empty full-precision graph with m, ef_construction, ml = 1/ln(m), seed 42 and
  // max_level 8. Invalid parameters: "Invalid parameters: {}".
  static Result<HNSWIndex, CoreError> new_with_params(size_t max_elements, size_t dimensions,
                                                      size_t m, size_t ef_construction,
                                                      size_t ef_search, DistanceMetric metric);
  // Wraps a graph read back from its serialised form: max_elements = max(nodes, 1000000),
  // m and ef_construction from its parameters, ef_search = ef_construction (until the store
  // sets its own), vector_count = nodes.
  static HNSWIndex wrap_loaded(hnsw::HNSWIndex index);

  // Inserts one vector; "Vector dimension mismatch: expected {}, got {}" for a wrong length.
  Result<void, CoreError> insert(std::span<const float> vector);
  // Inserts the vectors in order on the parallel builder: the same nodes, levels and slots as
  // insert() one by one, linked concurrently (so only the order of links may differ). Every
  // vector is checked first ("Vector {i} dimension mismatch: expected {}, got {}", or the
  // graph's refusal of a non-finite one) and nothing is inserted when one is refused. When the
  // linking fails (or throws) the graph is left as before the call, unless a recording is open,
  // which then takes everything back.
  Result<void, CoreError> insert_batch(std::span<const std::span<const float>> vectors);

  // begin_undo() starts recording what the following inserts and entry-point repairs change;
  // roll_back() restores the graph and the vector count as they were at begin_undo(), keep()
  // ends the recording and keeps the changes. REQUIRES: begin_undo() when not recording, the
  // others when recording.
  void begin_undo();
  void roll_back();
  void keep();
  // (slot, distance) hits in ascending distance; "Query dimension mismatch: expected {}, got
  // {}" for a wrong length, without touching the graph.
  Result<std::vector<std::pair<uint64_t, float>>, CoreError> search_ef(std::span<const float> query,
                                                                       size_t k, size_t ef) const;
  // Breadth-first renumbering of the nodes; reports the node count. A graph failure comes
  // back as "Optimization failed: {}".
  Result<size_t, CoreError> optimize_cache_locality();
  // Entry-point repair when the record in `slot` is replaced or deleted.
  Result<void, CoreError> mark_deleted_slot(uint32_t slot);

  // The serialised graph blob.
  Result<std::vector<uint8_t>, CoreError> to_bytes() const;
  // The same bytes in parts (see hnsw::HNSWIndex::to_parts).
  Result<BlobParts, CoreError> to_parts() const;
  // Reads a serialised graph and completes the wrapper's figures as wrap_loaded does.
  static Result<HNSWIndex, CoreError> from_bytes(std::span<const uint8_t> bytes);

  const hnsw::HNSWIndex& index() const { return index_; }
  hnsw::HNSWIndex& mutable_index() { return index_; }
  size_t max_elements() const { return max_elements_; }
  size_t m() const { return m_; }
  size_t ef_construction() const { return ef_construction_; }
  size_t dimensions() const { return dimensions_; }
  size_t ef_search() const { return ef_search_; }
  void set_ef_search(size_t ef_search) { ef_search_ = ef_search; }
  size_t vector_count() const { return vector_count_; }
  size_t len() const { return index_.len(); }

 private:
  explicit HNSWIndex(hnsw::HNSWIndex index) : index_(std::move(index)) {}

  hnsw::HNSWIndex index_;
  size_t max_elements_ = 0;  // recorded, not enforced
  size_t m_ = 0;
  size_t ef_construction_ = 0;
  size_t dimensions_ = 0;
  size_t ef_search_ = 0;
  size_t vector_count_ = 0;
  std::unique_ptr<hnsw::GraphUndo> undo_;  // while recording
  size_t undo_vector_count_ = 0;
};

}  // namespace kovadb::hnsw_index
