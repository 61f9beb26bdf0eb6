// SegmentIndex: the store's vector index as segments (a mutable segment and frozen ones),
// each node carrying its record's slot.
#pragma once

#include <memory>

#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/store/vector_index.h"

namespace kovadb::store {

// Owns its segment manager. A replaced or deleted record's node stays in its segment;
// searches drop its slot.
class SegmentIndex final : public VectorIndex {
 public:
  explicit SegmentIndex(hnsw::SegmentManager manager) : manager_(std::move(manager)) {}

  // An empty manager made from `config`.
  static Result<std::unique_ptr<SegmentIndex>, hnsw::HNSWError> make_empty(
      const hnsw::SegmentConfig& config);
  // One segment built in parallel from every live record of `records`, in slot order.
  static Result<std::unique_ptr<SegmentIndex>, hnsw::HNSWError> build_from_live(
      const hnsw::SegmentConfig& config, const RecordStore& records);

  Result<void, CoreError> check_vector(std::span<const float> vector) const override;
  Result<void, CoreError> insert(uint32_t slot, std::span<const float> vector,
                                 std::optional<uint32_t> replaced) override;
  Result<void, CoreError> insert_batch(const RecordStore& records,
                                       std::span<const uint32_t> slots) override;
  void mark_deleted(uint32_t /*slot*/) override {}
  void set_ef_search(uint64_t /*ef_search*/) override {}
  Result<std::optional<uint64_t>, CoreError> optimize() override { return std::nullopt; }
  void begin_undo() override { manager_.begin_undo(); }
  void roll_back() override { manager_.roll_back(); }
  void keep() override { manager_.keep(); }

  uint64_t node_count() const override { return manager_.len(); }
  // Segments hold nodes of indexed records only, each linked when it was inserted.
  uint64_t linked_count() const override { return manager_.len(); }
  bool empty() const override { return manager_.len() == 0; }
  bool quantized() const override { return manager_.config().quantized; }
  Result<std::vector<RawHit>, CoreError> search(std::span<const float> query, uint64_t k,
                                                uint64_t ef) const override;
  // Each segment's graph is walked with a filter's slot set when that costs less than scoring
  // the selected records exactly (the graph's plan); hits carry exact distances from the
  // record table. Filters the metadata index cannot answer are scored exactly.
  Result<std::vector<RawHit>, CoreError> filtered_search(const FilteredQuery& q) const override;

  bool always_stored() const override { return false; }
  Result<std::optional<BlobParts>, CoreError> stored_graph(
      const RecordStore& records) const override;

  const hnsw::SegmentManager* segment_manager() const override { return &manager_; }
  // Hands the manager over; the index is left without segments.
  hnsw::SegmentManager take_manager() && { return std::move(manager_); }

 private:
  hnsw::SegmentManager manager_;
};

}  // namespace kovadb::store
