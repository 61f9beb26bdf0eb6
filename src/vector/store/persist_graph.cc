// The single graph across a checkpoint: serialised into the image, and kept or rebuilt when a
// store is opened.
#include <memory>
#include <utility>

#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {

namespace {

// The graph of a vector index that is one mutable segment and no frozen segment, when that
// graph is already one the store could use as its single graph: node i is slot i for every
// slot of the table and no slot is dead (a dead node would be linked in it). Null otherwise.
const hnsw::HNSWIndex* graph_with_node_per_slot(const hnsw::SegmentManager* segments,
                                                const RecordStore& records) {
  if (segments == nullptr || !segments->frozen().empty()) return nullptr;
  const hnsw::MutableSegment& segment = segments->mutable_segment();
  const size_t slots = records.slot_count();
  if (slots == 0 || segment.len() != slots || records.live_count() != slots) return nullptr;
  for (uint32_t node = 0; node < slots; ++node) {
    if (segment.slot_of(node) != node || records.record_at(node) == nullptr) return nullptr;
  }
  return &segment.index();
}

}  // namespace

// The single graph is stored, or the graph of a store whose index is one mutable segment over
// every slot in slot order (a batch into an empty store, a compacted store): opening loads it
// as the single graph instead of building one. Other segments store none.
Result<std::optional<BlobParts>, CoreError> VectorStore::serialized_graph() const {
  if (hnsw_index_ == nullptr) {
    const hnsw::HNSWIndex* graph = graph_with_node_per_slot(segments_.get(), record_store_);
    if (graph == nullptr) return std::optional<BlobParts>();
    auto parts = graph->to_parts();
    if (!parts.has_value()) return unexpected(std::move(parts).error().to_core_error());
    return std::optional<BlobParts>(std::move(parts).value());
  }
  KOVA_ASSIGN_OR_RETURN(BlobParts parts, hnsw_index_->to_parts());
  return std::optional<BlobParts>(std::move(parts));
}

// REQUIRES: the record table (after the log replay), m_, ef_construction_, ef_search_, metric_
// and quantization_ are those of the opened store.
Result<void, CoreError> VectorStore::load_or_rebuild_graph(
    std::optional<std::vector<uint8_t>> bytes) {
  const uint32_t live = record_store_.live_count();
  const auto slots = static_cast<uint32_t>(record_store_.slot_count());
  hnsw_index_.reset();
  if (bytes.has_value()) {
    auto loaded = hnsw_index::HNSWIndex::from_bytes(*bytes);
    // The stored graph still matches when no replayed insert added a slot since it was written.
    // A quantised graph saved before it had enough vectors to train holds no codes yet and
    // could not be searched; it is rebuilt instead.
    const bool untrained = loaded.has_value() && loaded->index().storage().sq8_enabled() &&
                           !loaded->index().storage().sq8_trained();
    if (loaded.has_value() && !untrained && (loaded->len() == slots || slots == 0)) {
      hnsw_index_ = std::make_unique<hnsw_index::HNSWIndex>(std::move(loaded).value());
      hnsw_index_->set_ef_search(ef_search_);
    }
  }
  if (hnsw_index_ == nullptr && live != 0) {
    KOVA_ASSIGN_OR_RETURN(
        hnsw_index::HNSWIndex rebuilt,
        rebuild_hnsw_with_slots(record_store_, record_store_.deleted(),
                                record_store_.dimensions(), m_, ef_construction_, ef_search_,
                                metric_, quantization_));
    hnsw_index_ = std::make_unique<hnsw_index::HNSWIndex>(std::move(rebuilt));
  }
  rescore_ = hnsw_index_ != nullptr && hnsw_index_->index().storage().sq8_enabled();
  return {};
}

}  // namespace kovadb::store
