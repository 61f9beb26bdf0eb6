// Counting and deleting the live records a metadata filter selects.
#include <nlohmann/json.hpp>

#include "src/vector/store/vector_store.h"

namespace kovadb::store {

// The metadata index answers the filters whose index result selects what matches() does (it
// compares numbers for equality as doubles: 3 equals 3.0 there, not in matches()); the others
// test the records one by one.
void VectorStore::for_each_matching(const MetadataFilter& filter,
                                    FunctionRef<void(uint32_t)> f) const {
  if (filter.bitmap_agrees_with_matches()) {
    if (std::optional<SlotSet> slots =
            filter.evaluate_bitmap(metadata_index_, TableMetadata{record_store_})) {
      slots->for_each([&](uint32_t slot) {
        if (record_store_.is_live(slot)) f(slot);
        return true;
      });
      return;
    }
  }
  for (const auto& entry : record_store_.iter_live()) {
    if (entry.record.metadata && filter.matches(*entry.record.metadata)) {
      f(entry.slot);
    }
  }
}

std::vector<std::string> VectorStore::matching_ids(const MetadataFilter& filter) const {
  std::vector<std::string> out;
  for_each_matching(filter, [&](uint32_t slot) { out.emplace_back(record_store_.id_at(slot)); });
  return out;
}

uint64_t VectorStore::count_matching(const MetadataFilter& filter) const {
  uint64_t n = 0;
  for_each_matching(filter, [&n](uint32_t) { ++n; });
  return n;
}

Result<uint64_t, CoreError> VectorStore::delete_by_filter(const MetadataFilter& filter,
                                                          const ReadersBeside& readers_beside) {
  const std::vector<std::string> ids = matching_ids(filter);
  if (ids.empty()) return uint64_t{0};
  return delete_batch(ids, readers_beside);
}

}  // namespace kovadb::store
