// The single graph across a checkpoint: serialised into the image, and kept or rebuilt when a
// store is opened.
#include "src/vector/store/vector_store.h"

namespace kovadb::store {

// The store keeps no single graph yet: nothing is stored, and an opened store searches by
// scanning its records.
Result<std::optional<std::vector<uint8_t>>, CoreError> VectorStore::serialized_graph() const {
  return std::optional<std::vector<uint8_t>>();
}

Result<void, CoreError> VectorStore::load_or_rebuild_graph(
    std::optional<std::vector<uint8_t>> bytes) {
  (void)bytes;
  rescore_ = false;
  return {};
}

}  // namespace kovadb::store
