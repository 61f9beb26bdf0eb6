// The filtered search over the single graph.
#include "src/vector/hnsw_index/hnsw_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {

Result<SearchResults, CoreError> VectorStore::filtered_graph_search(
    std::span<const float> query, uint64_t k, uint64_t /*ef*/, const MetadataFilter& filter,
    const SlotSet* bitmap) const {
  return filtered_exact_scan(query, k, filter, bitmap);
}

}  // namespace kovadb::store
