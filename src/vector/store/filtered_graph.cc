// The filtered search over the single graph.
#include <algorithm>

#include "src/common/float_order.h"

#include "src/vector/hnsw/index/search.h"
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {

bool scores_filter_exactly(uint64_t matches, uint64_t nodes, uint64_t k) {
  // At most max(2 % of the nodes, 20 k) matches; 20 k saturates.
  const uint64_t by_k = k > UINT64_MAX / 20 ? UINT64_MAX : 20 * k;
  return matches <= by_k || matches <= nodes / 50;
}

Result<SearchResults, CoreError> VectorStore::filtered_graph_search(
    std::span<const float> query, uint64_t k, uint64_t ef, const MetadataFilter& filter,
    const SlotSet* bitmap) const {
  const hnsw::HNSWIndex& graph = hnsw_index_->index();
  // The graph returns at most its node count, and widens its search up to the whole graph by
  // itself, so k and ef are capped there: a huge k reserves nothing up front.
  const uint64_t nodes = graph.len();
  const uint64_t k_used = std::min<uint64_t>(k, nodes);
  if (k_used == 0) {
    // An empty graph has no hits; k = 0 still meets the graph's own parameter check.
    if (k == 0) {
      auto refused = graph.search_with_filter(query, 0, ef, hnsw::SlotPredicate(
                                                                [](uint32_t) { return false; }));
      if (!refused.has_value()) return unexpected(refused.error().to_core_error());
    }
    return SearchResults{};
  }
  const uint64_t ef_used = std::max(k_used, std::min<uint64_t>(ef, nodes));

  // A small match set is scored exactly from the record table: fewer distances than any walk
  // that has to find those records among many failing ones, and never short of k.
  if (bitmap != nullptr && scores_filter_exactly(bitmap->cardinality(), nodes, k_used)) {
    auto checked = graph.validate_search_params(query, k_used, ef_used);
    if (!checked.has_value()) return unexpected(checked.error().to_core_error());
    std::vector<RawHit> hits;
    bitmap->for_each([&](uint32_t slot) {
      if (record_store_.is_live(slot))
        hits.push_back(RawHit{slot, exact_distance(query, record_store_.record_at(slot)->vector)});
      return true;
    });
    std::sort(hits.begin(), hits.end(), [](const RawHit& a, const RawHit& b) {
      const int c = total_compare(a.distance, b.distance);
      return c != 0 ? c < 0 : a.slot < b.slot;
    });
    if (hits.size() > k) hits.resize(k);
    return hits_to_results(hits);
  }

  Result<std::vector<hnsw::SearchResult>, hnsw::HNSWError> found;
  if (bitmap != nullptr) {
    auto in_bitmap = [this, bitmap](uint32_t slot) {
      return slot_in_filter_bitmap(slot, *bitmap);
    };
    found = graph.search_with_filter(query, k_used, ef_used, hnsw::SlotPredicate(in_bitmap));
  } else {
    auto matches = [this, &filter](uint32_t slot) { return slot_matches_filter(slot, filter); };
    found = graph.search_with_filter(query, k_used, ef_used, hnsw::SlotPredicate(matches));
  }
  if (!found.has_value()) return unexpected(found.error().to_core_error());

  std::vector<RawHit> hits;
  hits.reserve(found->size());
  for (const hnsw::SearchResult& h : *found) hits.push_back(RawHit{h.id, h.distance});
  return hits_to_results(hits);
}

}  // namespace kovadb::store
