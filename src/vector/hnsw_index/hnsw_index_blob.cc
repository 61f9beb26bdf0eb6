// The serialised form of the graph wrapper: the graph's blob, read back with the wrapper's
// figures completed from it.
#include "src/vector/hnsw_index/hnsw_index.h"

namespace kovadb::hnsw_index {

Result<std::vector<uint8_t>, CoreError> HNSWIndex::to_bytes() const {
  auto bytes = index_.to_bytes();
  if (!bytes.has_value()) return unexpected(bytes.error().to_core_error());
  return std::move(bytes).value();
}

Result<BlobParts, CoreError> HNSWIndex::to_parts() const {
  auto parts = index_.to_parts();
  if (!parts.has_value()) return unexpected(parts.error().to_core_error());
  return std::move(parts).value();
}

Result<HNSWIndex, CoreError> HNSWIndex::from_bytes(std::span<const uint8_t> bytes) {
  auto index = hnsw::HNSWIndex::from_bytes(bytes);
  if (!index.has_value()) return unexpected(index.error().to_core_error());
  return wrap_loaded(std::move(index).value());
}

}  // namespace kovadb::hnsw_index
