// Counting and deleting the live records a metadata filter selects.
#include <nlohmann/json.hpp>

#include "src/vector/store/vector_store.h"

namespace kovadb::store {

// The records are tested one by one with matches(): the metadata index compares numbers as
// doubles (3 equals 3.0 there), which would count records that matches() does not select.
std::vector<std::string> VectorStore::matching_ids(const MetadataFilter& filter) const {
  std::vector<std::string> out;
  for (const auto& entry : record_store_.iter_live()) {
    if (entry.record.metadata && filter.matches(*entry.record.metadata)) {
      out.push_back(entry.record.id);
    }
  }
  return out;
}

uint64_t VectorStore::count_matching(const MetadataFilter& filter) const {
  uint64_t n = 0;
  for (const auto& entry : record_store_.iter_live()) {
    if (entry.record.metadata && filter.matches(*entry.record.metadata)) ++n;
  }
  return n;
}

Result<uint64_t, CoreError> VectorStore::delete_by_filter(const MetadataFilter& filter,
                                                          const ReadersBeside& readers_beside) {
  const std::vector<std::string> ids = matching_ids(filter);
  if (ids.empty()) return uint64_t{0};
  return delete_batch(ids, readers_beside);
}

}  // namespace kovadb::store
