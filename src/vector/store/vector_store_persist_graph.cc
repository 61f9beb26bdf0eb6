// The vector index across a checkpoint: its graph serialised into the image, and the single
// graph kept or rebuilt when a store is opened.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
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

// Whether `graph` can become the store's single graph: it is in the store's storage form, has
// an entry point, and its nodes' slot fields name distinct slots of a table of `slots`.
bool adoptable(const hnsw::HNSWIndex& graph, bool quantized, size_t slots,
               std::vector<uint8_t>& held) {
  const hnsw::NodeStorage& storage = graph.storage();
  if (storage.sq8_enabled() != quantized || !graph.entry_point().has_value()) return false;
  if (storage.len() > slots) return false;
  held.assign(slots, 0);
  for (size_t node = 0; node < storage.len(); ++node) {
    const uint32_t slot = storage.slot(static_cast<uint32_t>(node));
    if (slot >= slots || held[slot] != 0) return false;
    held[slot] = 1;
  }
  return true;
}

// `graph` (whose nodes hold the slots marked in `held`) with a node for every other slot of
// `records`, in slot order after its own: live records linked on the parallel builder, dead
// slots unlinked (with their old vector when it is usable, else zeros). Each node's slot field
// names its slot.
Result<hnsw::HNSWIndex, CoreError> add_missing_slots(hnsw::HNSWIndex graph,
                                                     const RecordStore& records,
                                                     const std::vector<uint8_t>& held) {
  const size_t dims = graph.storage().dims();
  const std::vector<float> zeros(dims, 0.0f);
  std::vector<uint32_t> missing;
  std::vector<std::span<const float>> vectors;
  std::vector<uint8_t> unlinked;
  missing.reserve(held.size() - graph.len());
  vectors.reserve(held.size() - graph.len());
  unlinked.reserve(held.size() - graph.len());
  for (size_t s = 0; s < held.size(); ++s) {
    if (held[s] != 0) continue;
    const auto slot = static_cast<uint32_t>(s);
    RecordRef record = records.record_at(slot);
    const bool live = record != nullptr && !records.is_deleted(slot);
    const bool usable = record != nullptr && record->vector.size() == dims &&
                        hnsw::all_finite_vector(record->vector);
    missing.push_back(slot);
    vectors.push_back(usable ? std::span<const float>(record->vector)
                             : std::span<const float>(zeros));
    unlinked.push_back(live && usable ? 0 : 1);
  }
  if (missing.empty()) return graph;
  const size_t first = graph.len();
  hnsw::ParallelBuilder builder(std::move(graph));
  auto extended = builder.extend(vectors, unlinked);
  hnsw::HNSWIndex out = std::move(builder).into_index();
  if (!extended.has_value()) return unexpected(std::move(extended).error().to_core_error());
  hnsw::NodeStorage& storage = out.mutable_storage();
  for (size_t i = 0; i < missing.size(); ++i) {
    storage.set_slot(static_cast<uint32_t>(first + i), missing[i]);
  }
  return out;
}

// `graph`, a node per slot, renumbered so that node i holds slot i. When the new node block
// cannot be had, the graph keeps its numbering: its slot fields still name every node's slot,
// as after a cache-locality renumbering.
hnsw::HNSWIndex in_slot_order(hnsw::HNSWIndex graph) {
  hnsw::NodeStorage& storage = graph.mutable_storage();
  const size_t n = storage.len();
  std::vector<uint32_t> order(n);
  bool ordered = true;
  for (size_t node = 0; node < n; ++node) {
    const uint32_t slot = storage.slot(static_cast<uint32_t>(node));
    order[slot] = static_cast<uint32_t>(node);
    ordered = ordered && slot == node;
  }
  if (ordered) return graph;
  const std::optional<uint32_t> entry = graph.entry_point();
  const std::optional<uint32_t> entry_slot =
      entry.has_value() ? std::optional<uint32_t>(storage.slot(*entry)) : std::nullopt;
  if (!storage.permute(order)) return graph;
  return hnsw::HNSWIndex::from_parts(std::move(storage), entry_slot, graph.params(),
                                     graph.rng_state(), graph.metric());
}

}  // namespace

Result<void, CoreError> VectorStore::merge_segments_into_graph() {
  if (index_ == nullptr || index_->segment_manager() == nullptr) return {};
  std::vector<hnsw::HNSWIndex> graphs =
      std::move(static_cast<SegmentIndex&>(*index_)).take_manager().into_graphs();
  index_.reset();
  // The largest segment's graph is kept, and every slot it lacks is linked into it (the nodes
  // of the other segments as a segment merge links them): a store loaded into one segment
  // builds nothing here. Its nodes are then renumbered into slot order.
  std::optional<hnsw::HNSWIndex> merged;
  std::vector<uint8_t> held;
  std::vector<size_t> by_size(graphs.size());
  for (size_t i = 0; i < graphs.size(); ++i) by_size[i] = i;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](size_t a, size_t b) { return graphs[a].len() > graphs[b].len(); });
  for (size_t i : by_size) {
    if (!adoptable(graphs[i], quantization_, record_store_.slot_count(), held)) continue;
    hnsw::HNSWIndex graph = std::move(graphs[i]);
    graphs.clear();
    KOVA_ASSIGN_OR_RETURN(hnsw::HNSWIndex full,
                          add_missing_slots(std::move(graph), record_store_, held));
    merged = in_slot_order(std::move(full));
    break;
  }
  graphs.clear();
  std::vector<uint8_t>().swap(held);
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
