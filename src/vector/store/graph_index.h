// GraphIndex: the store's vector index as one graph with a node per slot (node i is slot i
// until the nodes are renumbered; every node keeps its slot).
#pragma once

#include <memory>

#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/vector_index.h"

namespace kovadb::store {

// Owns the graph wrapper. The node of a replaced or deleted record stays in the graph; the
// graph only repairs its entry point.
class GraphIndex final : public VectorIndex {
 public:
  explicit GraphIndex(hnsw_index::HNSWIndex graph);

  // The stored graph of a store whose table has `slots` slots, when it still fits: one node
  // per slot (any node count for an empty table), and codes when it is quantised (a
  // quantised graph saved before it had enough vectors to train holds none and could not be
  // searched). Null when it does not fit or does not decode.
  static std::unique_ptr<GraphIndex> load_if_fitting(std::span<const uint8_t> bytes, size_t slots);
  // The same before the table is known: null only when the bytes do not decode or hold an
  // untrained quantised graph. The caller checks the node count against the table.
  static std::unique_ptr<GraphIndex> load(std::span<const uint8_t> bytes);

  // Node count and dimension of the graph.
  size_t len() const { return graph_.len(); }
  size_t dimensions() const { return graph_.dimensions(); }
  // For a full-precision graph of exactly `slots` nodes whose stored slots are 0 .. slots - 1
  // once each, the node of each slot; else nothing (quantised nodes hold codes, not vectors).
  std::optional<std::vector<uint32_t>> node_of_each_slot(size_t slots) const;
  // The full-precision vector of a node, read in place. REQUIRES: node_of_each_slot() gave the
  // node.
  std::span<const float> node_vector(uint32_t node) const {
    return graph_.index().storage().vector_f32(node);
  }

  Result<void, CoreError> check_vector(std::span<const float> vector) const override;
  Result<void, CoreError> insert(uint32_t slot, std::span<const float> vector,
                                 std::optional<uint32_t> replaced) override;
  Result<void, CoreError> insert_batch(const RecordStore& records,
                                       std::span<const uint32_t> slots) override;
  void mark_deleted(uint32_t slot) override;
  void set_ef_search(uint64_t ef_search) override { graph_.set_ef_search(ef_search); }
  Result<std::optional<uint64_t>, CoreError> optimize() override;
  void begin_undo() override { graph_.begin_undo(); }
  void roll_back() override { graph_.roll_back(); }
  void keep() override { graph_.keep(); }

  uint64_t node_count() const override { return graph_.len(); }
  uint64_t linked_count() const override { return graph_.len() - unlinked_; }
  bool empty() const override { return graph_.vector_count() == 0; }
  bool quantized() const override;
  Result<std::vector<RawHit>, CoreError> search(std::span<const float> query, uint64_t k,
                                                uint64_t ef) const override;
  Result<std::vector<RawHit>, CoreError> filtered_search(const FilteredQuery& q) const override;

  bool always_stored() const override { return true; }
  Result<std::optional<BlobParts>, CoreError> stored_graph(
      const RecordStore& records) const override;

  std::optional<Result<std::vector<RawHit>, CoreError>> single_graph_search(
      std::span<const float> query, uint64_t k, uint64_t ef) const override {
    return search(query, k, ef);
  }
  const hnsw_index::HNSWIndex* single_graph() const override { return &graph_; }

 private:
  hnsw_index::HNSWIndex graph_;
  // Nodes that were never linked (those of slots already dead when the graph was built),
  // counted once when the graph is taken over: later inserts are linked, a deletion leaves
  // its node linked, and renumbering or taking back a write keeps the count.
  size_t unlinked_ = 0;
};

}  // namespace kovadb::store
