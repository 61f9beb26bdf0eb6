// The vector index across a checkpoint: its graph serialised into the image, and the single
// graph kept or rebuilt when a store is opened.
#include <memory>
#include <utility>

#include "src/common/heap.h"
#include "src/vector/store/graph_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {

Result<std::optional<BlobParts>, CoreError> VectorStore::serialized_graph() const {
  if (index_ == nullptr) return std::optional<BlobParts>();
  return index_->stored_graph(record_store_);
}

// REQUIRES: the record table (after the log replay), m_, ef_construction_, ef_search_, metric_
// and quantization_ are those of the opened store.
Result<void, CoreError> VectorStore::load_or_rebuild_graph(std::unique_ptr<GraphIndex> stored) {
  index_.reset();
  // The stored graph still matches when no replayed insert added a slot since it was written.
  const size_t slots = record_store_.slot_count();
  if (stored != nullptr && (stored->len() == slots || slots == 0)) {
    index_ = std::move(stored);
    index_->set_ef_search(ef_search_);
  }
  if (index_ == nullptr && record_store_.live_count() != 0) {
    KOVA_ASSIGN_OR_RETURN(
        hnsw_index::HNSWIndex rebuilt,
        rebuild_hnsw_with_slots(record_store_, record_store_.deleted(), record_store_.dimensions(),
                                m_, ef_construction_, ef_search_, metric_, quantization_));
    index_ = std::make_unique<GraphIndex>(std::move(rebuilt));
    release_free_heap_after(record_store_.slot_count() * record_store_.dimensions() *
                            sizeof(float));
  }
  rescore_ = index_ != nullptr && index_->quantized();
  return {};
}

}  // namespace kovadb::store
