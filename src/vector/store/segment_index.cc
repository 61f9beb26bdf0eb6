#include "src/vector/store/segment_index.h"

#include <utility>

#include <fmt/format.h>

#include "src/vector/hnsw/types.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/record_store.h"

namespace kovadb::store {
namespace {

CoreError segment_insert_failed(const hnsw::HNSWError& e) {
  return CoreError::wrapping(e, segment_insert_failed_message(e.message()));
}

CoreError segment_search_failed(const hnsw::HNSWError& e) {
  return CoreError::wrapping(e, segment_search_failed_message(e.message()));
}

}  // namespace

Result<std::unique_ptr<SegmentIndex>, hnsw::HNSWError> SegmentIndex::make_empty(
    const hnsw::SegmentConfig& config) {
  KOVA_ASSIGN_OR_RETURN(hnsw::SegmentManager manager, hnsw::SegmentManager::make(config));
  return std::make_unique<SegmentIndex>(std::move(manager));
}

Result<std::unique_ptr<SegmentIndex>, hnsw::HNSWError> SegmentIndex::build_from_live(
    const hnsw::SegmentConfig& config, const RecordStore& records) {
  // The builder reads the vectors where the table holds them.
  std::vector<std::span<const float>> vectors;
  std::vector<uint32_t> slots;
  vectors.reserve(records.live_count());
  slots.reserve(records.live_count());
  for (RecordStore::LiveEntry e : records.iter_live()) {
    vectors.push_back(e.record.vector);
    slots.push_back(e.slot);
  }
  KOVA_ASSIGN_OR_RETURN(hnsw::SegmentManager manager, hnsw::SegmentManager::build_parallel_in_place(
                                                          config, vectors, std::move(slots)));
  return std::make_unique<SegmentIndex>(std::move(manager));
}

Result<void, CoreError> SegmentIndex::check_vector(std::span<const float> vector) const {
  if (!hnsw::all_finite_vector(vector)) {
    return unexpected(segment_insert_failed(hnsw::HNSWError::invalid_vector()));
  }
  return {};
}

Result<void, CoreError> SegmentIndex::insert(uint32_t slot, std::span<const float> vector,
                                             std::optional<uint32_t> /*replaced*/) {
  auto inserted = manager_.insert(vector, slot);
  if (!inserted.has_value()) return unexpected(segment_insert_failed(inserted.error()));
  return {};
}

Result<void, CoreError> SegmentIndex::insert_batch(const RecordStore& records,
                                                   std::span<const uint32_t> slots) {
  if (slots.size() < kParallelInsertRecords) {
    for (uint32_t slot : slots) {
      KOVA_TRY(insert(slot, records.record_at(slot)->vector, std::nullopt));
    }
    return {};
  }
  // The vectors are read where the record table holds them.
  std::vector<std::span<const float>> vectors;
  vectors.reserve(slots.size());
  for (uint32_t slot : slots) vectors.emplace_back(records.record_at(slot)->vector);
  auto inserted = manager_.insert_batch(vectors, slots);
  if (!inserted.has_value()) return unexpected(segment_insert_failed(inserted.error()));
  return {};
}

Result<std::vector<RawHit>, CoreError> SegmentIndex::search(std::span<const float> query,
                                                            uint64_t k, uint64_t ef) const {
  std::vector<RawHit> hits;
  if (k == 0) return hits;
  auto found = manager_.search(query, k, ef);
  if (!found.has_value()) return unexpected(segment_search_failed(found.error()));
  hits.reserve(found->size());
  for (const hnsw::SegmentSearchResult& h : *found) hits.push_back(RawHit{h.slot, h.distance});
  return hits;
}

// A checkpoint turns segments into the single graph first (merge_segments_into_graph).
Result<std::optional<BlobParts>, CoreError> SegmentIndex::stored_graph(
    const RecordStore& /*records*/) const {
  return std::optional<BlobParts>();
}

}  // namespace kovadb::store
