#include "src/vector/store/options.h"

#include <utility>

#include "src/text/text_index.h"
#include "src/vector/store/graph_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {

Result<VectorStore, CoreError> VectorStoreOptions::build() const {
  VectorStore store;
  store.m_ = m.value_or(kDefaultM);
  store.ef_construction_ = ef_construction.value_or(kDefaultEfConstruction);
  store.ef_search_ = ef_search.value_or(kDefaultEfSearch);
  store.metric_ = metric.value_or(distance::DistanceMetric::kL2);

  // Options that name graph parameters get their graph at once (not for quantised stores,
  // whose first write decides, nor before a dimension is known).
  if (!quantization && dimensions != 0 && (m.has_value() || ef_construction.has_value())) {
    KOVA_ASSIGN_OR_RETURN(hnsw_index::HNSWIndex graph,
                          hnsw_index::HNSWIndex::new_with_params(kEagerGraphCapacity, dimensions,
                                                                 store.m_, store.ef_construction_,
                                                                 store.ef_search_, store.metric_));
    store.index_ = std::make_unique<GraphIndex>(std::move(graph));
  }
  // The graph made above is released with `store` when the text index cannot be made.
  if (text_search.has_value()) {
    KOVA_ASSIGN_OR_RETURN(text::TextIndex index,
                          text::TextIndex::open_in_memory_with_config(*text_search));
    store.adopt_text_index(std::move(index), *text_search);
  }

  store.rescore_ = rescore.value_or(quantization);
  store.oversample_ = oversample.value_or(quantization ? 2.0f : 1.0f);
  store.record_store_ = RecordStore(static_cast<uint32_t>(dimensions));
  store.text_search_ = text_search;
  store.quantization_ = quantization;
  return store;
}

}  // namespace kovadb::store
