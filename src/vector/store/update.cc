// In-place metadata edits of a live record.
#include <nlohmann/json.hpp>

#include "src/vector/store/vector_store.h"

namespace kovadb::store {

// Replaces a live slot's metadata in the index and the record, then, if storage is attached, logs
// the slot through the insert path.
Result<void, CoreError> VectorStore::update_metadata(uint32_t slot, nlohmann::json metadata) {
  Record* record = record_store_.mutable_record_at(slot);
  if (record == nullptr || record_store_.is_deleted(slot)) {
    return unexpected(CoreError("Slot " + std::to_string(slot) + " not found"));
  }
  // A failure here returns before the index or record has changed.
  KOVA_ASSIGN_OR_RETURN(const std::string text,
                        loggable_metadata(record->id, record->vector.size(), &metadata));
  metadata_index_.remove(slot);
  // Must run before the move below, which leaves metadata unusable for indexing.
  metadata_index_.index_json(slot, metadata);
  record->metadata = std::make_unique<nlohmann::json>(std::move(metadata));
  if (storage_ != nullptr) {
    KOVA_TRY(log_insert(slot, text));
    KOVA_TRY(hand_log_to_os());
  }
  return {};
}

}  // namespace kovadb::store
