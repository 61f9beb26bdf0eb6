// Edits of a live record: its vector, metadata and/or text by id, and its metadata in place.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/common/fault_point.h"
#include "src/kova/file.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {

Result<void, CoreError> VectorStore::update(std::string_view id,
                                            std::optional<std::vector<float>> vector,
                                            std::optional<nlohmann::json> metadata) {
  const std::optional<uint32_t> slot = record_store_.slot_of(id);
  if (!slot) {
    // Ids whose slot is deleted are not in the id map either.
    return unexpected(CoreError(id_not_found_message(id)));
  }
  if (record_store_.is_deleted(*slot) || *slot >= record_store_.slot_count()) {
    return unexpected(CoreError(slot_deleted_message(*slot)));
  }
  RecordRef record = record_store_.record_at(*slot);
  if (record == nullptr) return unexpected(CoreError(slot_not_found_message(*slot)));
  if (!vector)
    return update_metadata(*slot, std::move(metadata).value_or(nlohmann::json::object()));
  if (vector->size() != record_store_.dimensions()) {
    return unexpected(
        CoreError(vector_dimension_message(record_store_.dimensions(), vector->size())));
  }
  // A new vector goes through a full write so that search and the log see it.
  nlohmann::json meta = metadata
                            ? std::move(*metadata)
                            : (record->metadata ? *record->metadata : nlohmann::json::object());
  KOVA_TRY(
      write_record(std::string(id), std::move(*vector), std::move(meta), TextWrite::kKeep, {}));
  return {};
}

Result<void, CoreError> VectorStore::update_with_text(std::string_view id,
                                                      std::optional<std::vector<float>> vector,
                                                      std::optional<nlohmann::json> metadata,
                                                      std::string_view text) {
  std::optional<Record> current = get(id);
  if (!current) return unexpected(CoreError(id_not_found_message(id)));
  if (metadata && names_text(*metadata))
    return unexpected(CoreError(std::string(msg::kTextGivenTwice)));
  std::vector<float> values = vector ? std::move(*vector) : std::move(current->vector);
  nlohmann::json meta = metadata ? std::move(*metadata) : std::move(*current->metadata);
  put_text(meta, text);
  Result<uint32_t, CoreError> written =
      text_index_ != nullptr || text_open_error_.has_value()
          ? set_with_text(std::string(id), std::move(values), text, std::move(meta))
          : set(std::string(id), std::move(values), std::move(meta));
  if (!written) return unexpected(std::move(written).error());
  return {};
}

Result<void, CoreError> VectorStore::update_metadata(uint32_t slot, nlohmann::json metadata) {
  RecordRef record = record_store_.record_at(slot);
  if (record == nullptr || record_store_.is_deleted(slot)) {
    return unexpected(CoreError(slot_not_found_message(slot)));
  }
  KOVA_ASSIGN_OR_RETURN(const std::string text,
                        loggable_metadata(record->id, record->vector.size(), &metadata));
  // What a failure below restores: the fields of the index, and the record's metadata (which
  // the record store hands back when it takes the new one).
  std::vector<std::string> new_fields;
  if (metadata.is_object()) {
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
      const nlohmann::json& v = it.value();
      const bool indexed = v.is_boolean() || v.is_number() || v.is_string();
      if (indexed && metadata_index_.get(it.key()) == nullptr) new_fields.push_back(it.key());
    }
  }
  auto replacement = std::make_unique<nlohmann::json>(std::move(metadata));
  // The log takes the change first; a change it refuses is cut off it again and changes
  // nothing in memory.
  std::optional<kova::Wal::Mark> mark;
  if (storage_ != nullptr) {
    mark = storage_->log_mark();
    Result<void, CoreError> logged = log_insert(slot, text, kova::WalText{});
    if (logged.has_value()) logged = hand_log_to_os();
    if (!logged.has_value()) {
      (void)storage_->rewind_log(*mark);
      return logged;
    }
  }
  // The record and the metadata index change together: a failure part-way (an exhausted heap)
  // gives both their old state back and cuts the log back.
  const TableMetadata table{record_store_};
  bool record_changed = false;
  std::unique_ptr<nlohmann::json> previous;
  try {
    fault_point();
    metadata_index_.remove(slot, table);
    fault_point();
    previous = record_store_.set_metadata(slot, std::move(replacement));
    record_changed = true;
    fault_point();
    index_metadata(slot);
  } catch (...) {
    // The slot is indexed with what its record holds now, all of it or a part.
    metadata_index_.remove(slot, table);
    for (const std::string& field : new_fields) metadata_index_.erase_field(field);
    if (record_changed) (void)record_store_.set_metadata(slot, std::move(previous));
    index_metadata(slot);
    if (mark.has_value()) (void)storage_->rewind_log(*mark);
    throw;
  }
  return {};
}

}  // namespace kovadb::store
