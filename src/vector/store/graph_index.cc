#include "src/vector/store/graph_index.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/vector/hnsw/index/search.h"
#include "src/vector/hnsw/types.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/record_store.h"

namespace kovadb::store {
namespace {

std::vector<RawHit> to_raw_hits(std::span<const std::pair<uint64_t, float>> found) {
  std::vector<RawHit> hits;
  hits.reserve(found.size());
  for (const auto& [slot, d] : found) hits.push_back(RawHit{slot, d});
  return hits;
}

// Whether a filtered search of `matches` slots over a graph of `nodes` nodes likely walks the
// graph (rather than searching it unfiltered and dropping the hits that fail): only then does
// the dense form repay the pass over the slot set that builds it. The graph's own rule decides,
// fed the exact share instead of its sampled estimate.
bool walks_graph(uint64_t matches, uint64_t nodes) {
  if (nodes == 0) return false;
  const float share = static_cast<float>(static_cast<double>(matches) / static_cast<double>(nodes));
  return hnsw::choose_filter_strategy(nodes, share) == hnsw::FilterStrategy::kAcorn;
}

// The slot predicate of a filtered walk without a slot set: the slot is not deleted, lies
// within the table and its record's metadata matches `filter` (a slot without record or
// metadata is tested as an empty object).
bool slot_matches_filter(const RecordStore& records, uint32_t slot, const MetadataFilter& filter) {
  if (records.is_deleted(slot)) return false;
  if (slot >= records.slot_count()) return false;
  RecordRef record = records.record_at(slot);
  if (record == nullptr || !record->metadata) return filter.matches(nlohmann::json::object());
  return filter.matches(*record->metadata);
}

// A filter tested record by record, each slot at most once per search: the walk tests a
// failing node again from every passing neighbour that steps over it, and matching a record's
// metadata costs far more than remembering the answer.
class RememberedFilter {
 public:
  RememberedFilter(const RecordStore& records, const MetadataFilter& filter)
      : records_(records), filter_(filter), answers_(records.slot_count(), kUnknown) {}

  bool operator()(uint32_t slot) const {
    if (slot >= answers_.size()) return false;
    uint8_t& answer = answers_[slot];
    if (answer == kUnknown) answer = slot_matches_filter(records_, slot, filter_) ? kPass : kFail;
    return answer == kPass;
  }

 private:
  static constexpr uint8_t kUnknown = 0;
  static constexpr uint8_t kPass = 1;
  static constexpr uint8_t kFail = 2;
  const RecordStore& records_;
  const MetadataFilter& filter_;
  mutable std::vector<uint8_t> answers_;
};

// The nodes of `graph` that no search can reach: a node that was never linked has no
// neighbours, and every linked node of a graph of two or more has at least one (a node keeps
// its nearest when its list is pruned); the entry point of a graph of one has none either.
size_t count_unlinked(const hnsw::HNSWIndex& graph) {
  const hnsw::NodeStorage& storage = graph.storage();
  const std::optional<uint32_t> entry = graph.entry_point();
  size_t unlinked = 0;
  for (size_t node = 0; node < storage.len(); ++node) {
    const auto id = static_cast<uint32_t>(node);
    unlinked += storage.level0_neighbors(id).empty() && id != entry ? 1 : 0;
  }
  return unlinked;
}

}  // namespace

GraphIndex::GraphIndex(hnsw_index::HNSWIndex graph)
    : graph_(std::move(graph)), unlinked_(count_unlinked(graph_.index())) {}

bool scores_filter_exactly(uint64_t matches, uint64_t nodes, uint64_t k, uint64_t ef) {
  // At most 20 k matches (a walk would struggle to find k of them; 20 k saturates), or fewer
  // than the walk that would reach them scores.
  const uint64_t by_k = k > UINT64_MAX / 20 ? UINT64_MAX : 20 * k;
  return matches <= by_k ||
         hnsw::exact_scan_cheaper(matches, hnsw::filtered_walk_reach(k, ef, matches, nodes));
}

std::unique_ptr<GraphIndex> GraphIndex::load_if_fitting(std::span<const uint8_t> bytes,
                                                        size_t slots) {
  std::unique_ptr<GraphIndex> loaded = load(bytes);
  if (loaded == nullptr || (loaded->len() != slots && slots != 0)) return nullptr;
  return loaded;
}

std::unique_ptr<GraphIndex> GraphIndex::load(std::span<const uint8_t> bytes) {
  auto loaded = hnsw_index::HNSWIndex::from_bytes(bytes);
  if (!loaded.has_value()) return nullptr;
  const hnsw::NodeStorage& storage = loaded->index().storage();
  if (storage.sq8_enabled() && !storage.sq8_trained()) return nullptr;
  return std::make_unique<GraphIndex>(std::move(loaded).value());
}

std::optional<std::vector<uint32_t>> GraphIndex::node_of_each_slot(size_t slots) const {
  const hnsw::NodeStorage& storage = graph_.index().storage();
  if (storage.sq8_enabled() || storage.len() != slots) return std::nullopt;
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> node_of(slots, kNone);
  for (size_t node = 0; node < slots; ++node) {
    const uint32_t slot = storage.slot(static_cast<uint32_t>(node));
    if (slot >= slots || node_of[slot] != kNone) return std::nullopt;
    node_of[slot] = static_cast<uint32_t>(node);
  }
  return node_of;
}

Result<void, CoreError> GraphIndex::check_vector(std::span<const float> vector) const {
  if (vector.size() != graph_.dimensions()) {
    return unexpected(CoreError(vector_dimension_message(graph_.dimensions(), vector.size())));
  }
  if (!hnsw::all_finite_vector(vector)) {
    return unexpected(hnsw::HNSWError::invalid_vector().to_core_error());
  }
  return {};
}

Result<void, CoreError> GraphIndex::insert(uint32_t /*slot*/, std::span<const float> vector,
                                           std::optional<uint32_t> replaced) {
  if (replaced.has_value()) mark_deleted(*replaced);
  return graph_.insert(vector);
}

Result<void, CoreError> GraphIndex::insert_batch(const RecordStore& records,
                                                 std::span<const uint32_t> slots) {
  if (slots.size() < kParallelInsertRecords) {
    for (uint32_t slot : slots) KOVA_TRY(graph_.insert(records.record_at(slot)->vector));
    return {};
  }
  // The vectors are read where the record table holds them.
  std::vector<std::span<const float>> vectors;
  vectors.reserve(slots.size());
  for (uint32_t slot : slots) vectors.emplace_back(records.record_at(slot)->vector);
  return graph_.insert_batch(vectors);
}

void GraphIndex::mark_deleted(uint32_t slot) {
  // Only the entry point is repaired; searches drop deleted slots themselves, so a refusal
  // changes nothing that matters. Going by the slot field keeps this right after the nodes
  // were renumbered.
  (void)graph_.mark_deleted_slot(slot);
}

Result<std::optional<uint64_t>, CoreError> GraphIndex::optimize() {
  KOVA_ASSIGN_OR_RETURN(const size_t n, graph_.optimize_cache_locality());
  return std::optional<uint64_t>(n);
}

bool GraphIndex::quantized() const { return graph_.index().storage().sq8_enabled(); }

Result<std::vector<RawHit>, CoreError> GraphIndex::search(std::span<const float> query, uint64_t k,
                                                          uint64_t ef) const {
  KOVA_ASSIGN_OR_RETURN(auto found, graph_.search_ef(query, k, ef));
  return to_raw_hits(found);
}

Result<std::vector<RawHit>, CoreError> GraphIndex::filtered_search(const FilteredQuery& q) const {
  if (q.query.size() != graph_.dimensions()) {
    return unexpected(CoreError(query_dimension_message(graph_.dimensions(), q.query.size())));
  }
  const hnsw::HNSWIndex& graph = graph_.index();
  const RecordStore& records = q.records;
  // The graph returns at most its node count, and widens its search up to the whole graph by
  // itself, so k and ef are capped there: a huge k reserves nothing up front.
  const uint64_t nodes = graph.len();
  const uint64_t k_used = std::min<uint64_t>(q.k, nodes);
  if (k_used == 0) {
    // An empty graph has no hits; k = 0 still meets the graph's own parameter check.
    if (q.k == 0) {
      auto refused = graph.search_with_filter(q.query, 0, q.ef,
                                              hnsw::SlotPredicate([](uint32_t) { return false; }));
      if (!refused.has_value()) return unexpected(refused.error().to_core_error());
    }
    return std::vector<RawHit>{};
  }
  const uint64_t ef_used = std::max(k_used, std::min<uint64_t>(q.ef, nodes));
  // Unlinked nodes (of slots dead when the graph was built) are never met, and fail every
  // filter: the plan goes by the nodes a walk can meet.
  const uint64_t linked = linked_count();

  // A small match set is scored exactly from the record table: fewer distances than any walk
  // that has to find those records among many failing ones, and never short of k.
  const SlotSet* bitmap = q.bitmap;
  if (bitmap != nullptr && scores_filter_exactly(bitmap->cardinality(), linked, k_used, ef_used)) {
    auto checked = graph.validate_search_params(q.query, k_used, ef_used);
    if (!checked.has_value()) return unexpected(checked.error().to_core_error());
    return exact_nearest_live(q.metric, q.query, records, bitmap, q.k);
  }

  // With a slot set the graph plans by its exact size instead of a sample, and leaves the
  // exact plan to the record table, which scores the set's records in batches.
  Result<std::vector<hnsw::SearchResult>, hnsw::HNSWError> found;
  bool leave_exact = false;
  if (bitmap != nullptr && walks_graph(bitmap->cardinality(), linked)) {
    // The walk steers by the matches it meets against their count: the live ones.
    const DenseSlotFilter in_bitmap(records, *bitmap);
    found = graph.search_with_filter(q.query, k_used, ef_used, hnsw::SlotPredicate(in_bitmap),
                                     unlinked_, in_bitmap.count(), &leave_exact);
  } else if (bitmap != nullptr) {
    // The unfiltered search's hits are tested, a few times k of them.
    auto in_bitmap = [&records, bitmap](uint32_t slot) {
      return !records.is_deleted(slot) && slot < records.slot_count() && bitmap->contains(slot);
    };
    found = graph.search_with_filter(q.query, k_used, ef_used, hnsw::SlotPredicate(in_bitmap),
                                     unlinked_, bitmap->cardinality(), &leave_exact);
  } else {
    const RememberedFilter matches(records, q.filter);
    found =
        graph.search_with_filter(q.query, k_used, ef_used, hnsw::SlotPredicate(matches), unlinked_);
  }
  if (!found.has_value()) return unexpected(found.error().to_core_error());
  if (leave_exact) return exact_nearest_live(q.metric, q.query, records, bitmap, q.k);

  std::vector<RawHit> hits;
  hits.reserve(found->size());
  for (const hnsw::SearchResult& h : *found) hits.push_back(RawHit{h.id, h.distance});
  return hits;
}

Result<std::optional<BlobParts>, CoreError> GraphIndex::stored_graph(
    const RecordStore& /*records*/) const {
  KOVA_ASSIGN_OR_RETURN(BlobParts parts, graph_.to_parts());
  return std::optional<BlobParts>(std::move(parts));
}

}  // namespace kovadb::store
