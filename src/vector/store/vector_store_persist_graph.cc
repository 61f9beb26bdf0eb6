// The vector index across a checkpoint: its graph serialised into the image, and the single
// graph kept or rebuilt when a store is opened.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "src/common/release_memory.h"
#include "src/vector/hnsw/index/parallel.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/store/graph_index.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/segment_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

// Whether node i of `graph` holds slot i for every node, in the storage form the store's
// single graph takes.
bool nodes_are_slots(const hnsw::HNSWIndex& graph, bool quantized) {
  const hnsw::NodeStorage& storage = graph.storage();
  if (storage.sq8_enabled() != quantized || !graph.entry_point().has_value()) return false;
  for (size_t node = 0; node < storage.len(); ++node) {
    if (storage.slot(static_cast<uint32_t>(node)) != node) return false;
  }
  return true;
}

// `graph` with a node for every slot of `records` after its own, in slot order: live records
// linked on the parallel builder, dead slots unlinked (with their old vector when it is
// usable, else zeros).
Result<hnsw::HNSWIndex, CoreError> extend_to_every_slot(hnsw::HNSWIndex graph,
                                                        const RecordStore& records) {
  const size_t first = graph.len();
  const size_t slots = records.slot_count();
  if (first >= slots) return graph;
  const size_t dims = graph.storage().dims();
  const std::vector<float> zeros(dims, 0.0f);
  std::vector<std::span<const float>> vectors;
  std::vector<uint8_t> unlinked;
  vectors.reserve(slots - first);
  unlinked.reserve(slots - first);
  for (size_t s = first; s < slots; ++s) {
    const auto slot = static_cast<uint32_t>(s);
    RecordRef record = records.record_at(slot);
    const bool live = record != nullptr && !records.is_deleted(slot);
    const bool usable = record != nullptr && record->vector.size() == dims &&
                        hnsw::all_finite_vector(record->vector);
    vectors.push_back(usable ? std::span<const float>(record->vector)
                             : std::span<const float>(zeros));
    unlinked.push_back(live && usable ? 0 : 1);
  }
  hnsw::ParallelBuilder builder(std::move(graph));
  auto extended = builder.extend(vectors, unlinked);
  hnsw::HNSWIndex out = std::move(builder).into_index();
  if (!extended.has_value()) return unexpected(std::move(extended).error().to_core_error());
  return out;
}

}  // namespace

Result<void, CoreError> VectorStore::merge_segments_into_graph() {
  if (index_ == nullptr || index_->segment_manager() == nullptr) return {};
  std::vector<hnsw::HNSWIndex> graphs =
      std::move(static_cast<SegmentIndex&>(*index_)).take_manager().into_graphs();
  index_.reset();
  std::optional<hnsw::HNSWIndex> merged;
  for (hnsw::HNSWIndex& graph : graphs) {
    if (nodes_are_slots(graph, quantization_)) {
      KOVA_ASSIGN_OR_RETURN(merged, extend_to_every_slot(std::move(graph), record_store_));
      break;
    }
  }
  graphs.clear();
  if (!merged.has_value()) {
    if (record_store_.live_count() == 0) return {};
    KOVA_ASSIGN_OR_RETURN(
        hnsw_index::HNSWIndex rebuilt,
        rebuild_hnsw_with_slots(record_store_, record_store_.deleted(), record_store_.dimensions(),
                                m_, ef_construction_, ef_search_, metric_, quantization_));
    index_ = std::make_unique<GraphIndex>(std::move(rebuilt));
  } else {
    hnsw::HNSWIndex& graph = *merged;
    // A dead slot's node stays linked, as a replaced record's node does in any graph; only an
    // entry point on one is moved, as a deletion moves it (a few tries: the repair may land
    // on another dead node).
    for (int tries = 0; tries < 8; ++tries) {
      const std::optional<uint32_t> entry = graph.entry_point();
      if (!entry.has_value() || record_store_.is_live(*entry)) break;
      (void)graph.mark_deleted(*entry);
    }
    index_ = std::make_unique<GraphIndex>(hnsw_index::HNSWIndex::wrap_loaded(std::move(graph)));
  }
  index_->set_ef_search(ef_search_);
  release_free_heap_after(record_store_.slot_count() * record_store_.dimensions() * sizeof(float));
  return {};
}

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
