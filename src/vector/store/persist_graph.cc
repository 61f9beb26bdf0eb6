// The single graph across a checkpoint: serialised into the image, and kept or rebuilt when a
// store is opened.
#include <memory>
#include <utility>

#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {

// Only a single graph is stored; a store that holds segments stores none and gets a graph
// again when it is reopened.
Result<std::optional<std::vector<uint8_t>>, CoreError> VectorStore::serialized_graph() const {
  if (hnsw_index_ == nullptr) return std::optional<std::vector<uint8_t>>();
  KOVA_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, hnsw_index_->to_bytes());
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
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
    if (loaded.has_value() && (loaded->len() == slots || slots == 0)) {
      hnsw_index_ = std::make_unique<hnsw_index::HNSWIndex>(std::move(loaded).value());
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
