#include "src/vector/store/options.h"

#include <utility>

#include "src/vector/store/vector_store.h"

namespace kovadb::store {

Result<VectorStore, CoreError> VectorStoreOptions::build() const {
  VectorStore store;
  store.m_ = m.value_or(kDefaultM);
  store.ef_construction_ = ef_construction.value_or(kDefaultEfConstruction);
  store.ef_search_ = ef_search.value_or(kDefaultEfSearch);
  store.metric_ = metric.value_or(distance::DistanceMetric::kL2);

  store.rescore_ = rescore.value_or(quantization);
  store.oversample_ = oversample.value_or(quantization ? 2.0f : 1.0f);
  store.record_store_ = RecordStore(static_cast<uint32_t>(dimensions));
  store.text_search_ = text_search;
  store.quantization_ = quantization;
  return store;
}

}  // namespace kovadb::store
