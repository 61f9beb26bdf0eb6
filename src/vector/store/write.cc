// Single and batch writes of VectorStore.
#include <fmt/format.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "src/kova/file.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/types.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

// Stores records and keeps the metadata index and log in step with them. Each write goes through
// upsert on record_store_, and the slot that returns is what index_metadata and log_insert work
// on. set handles one record. set_batch splits its items by whether the id already has a slot,
// writes the replacements one by one, then hands the rest to write_new_records. Log calls are made
// only when storage_ is set, and a batch ends with one sync of the log.
CoreError store_dimension_mismatch(uint32_t expected, size_t actual) {
  return CoreError(
      fmt::format("Vector dimension mismatch: store expects {}, got {}", expected, actual));
}

}  // namespace

// Reads the metadata back from the stored record, because callers have already moved theirs into
// upsert. A slot without a record, or a record without metadata, adds nothing to the index.
void VectorStore::index_metadata(uint32_t slot) {
  const Record* record = record_store_.record_at(slot);
  if (record != nullptr && record->metadata) metadata_index_.index_json(slot, *record->metadata);
}

Result<uint32_t, CoreError> VectorStore::set(std::string id, std::vector<float> vector,
                                             nlohmann::json metadata) {
  const uint32_t dims = record_store_.dimensions();
  // A store dimension of 0 turns this length check off.
  if (dims != 0 && vector.size() != dims) {
    return unexpected(store_dimension_mismatch(dims, vector.size()));
  }
  if (!hnsw::all_finite_vector(vector)) {
    return unexpected(hnsw::HNSWError::invalid_vector().to_core_error());
  }
  // Must come before the upsert, which takes the id by move and may give it another slot.
  std::optional<uint32_t> old_slot = record_store_.slot_of(id);
  KOVA_ASSIGN_OR_RETURN(uint32_t slot, record_store_.upsert(std::move(id), std::move(vector),
                                                            std::move(metadata)));
  // Removing before indexing matters if upsert hands back the same slot: the other order would
  // delete the new entries.
  if (old_slot.has_value()) metadata_index_.remove(*old_slot);
  index_metadata(slot);
  if (storage_ != nullptr) KOVA_TRY(log_insert(slot));
  return slot;
}

Result<std::vector<uint32_t>, CoreError> VectorStore::set_batch(std::vector<Record> items) {
  std::vector<uint32_t> out;
  if (items.empty()) return out;

  // Split once, before anything is written: a new id that occurs twice is new both times.
  std::vector<std::pair<Record*, uint32_t>> replacements;
  // Both lists point into items, so items must not grow or shrink until the batch is written.
  std::vector<Record*> fresh;
  for (Record& item : items) {
    std::optional<uint32_t> old_slot = record_store_.slot_of(item.id);
    if (old_slot.has_value()) {
      replacements.emplace_back(&item, *old_slot);
    } else {
      fresh.push_back(&item);
    }
  }
  out.reserve(items.size());

  // Slots are returned replacements first: for new x, existing a, new y the result holds the slots
  // of a, x, y.
  for (auto& [item, old_slot] : replacements) {
    if (!hnsw::all_finite_vector(item->vector)) {
      return unexpected(hnsw::HNSWError::invalid_vector().to_core_error());
    }
    KOVA_ASSIGN_OR_RETURN(uint32_t slot,
                          record_store_.upsert(std::move(item->id), std::move(item->vector),
                                               std::move(item->metadata)));
    metadata_index_.remove(old_slot);
    index_metadata(slot);
    if (storage_ != nullptr) KOVA_TRY(log_insert(slot));
    out.push_back(slot);
  }
  // write_new_records reads the first element, so it must not get an empty list.
  if (!fresh.empty()) KOVA_TRY(write_new_records(fresh, out));
  if (storage_ != nullptr) KOVA_TRY(storage_->wal().sync());
  return out;
}

Result<void, CoreError> VectorStore::write_new_records(std::span<Record* const> fresh,
                                                       std::vector<uint32_t>& out) {

  // Every new record is checked before any of them is written.
  uint32_t dims = record_store_.dimensions();
  const size_t first_len = fresh.front()->vector.size();
  if (dims != 0 && first_len != dims) {
    return unexpected(store_dimension_mismatch(dims, first_len));
  }
  for (Record* item : fresh) {
    // Comparing with the first length also covers the store's dimension, which that length has
    // already matched unless it is 0.
    if (item->vector.size() != first_len) {
      return unexpected(CoreError(fmt::format("Vector dimension mismatch: expected {}, got {}",
                                              first_len, item->vector.size())));
    }
    if (!hnsw::all_finite_vector(item->vector)) {
      return unexpected(hnsw::HNSWError::invalid_vector().to_core_error());
    }
  }
  for (Record* item : fresh) {
    KOVA_ASSIGN_OR_RETURN(uint32_t slot,
                          record_store_.upsert(std::move(item->id), std::move(item->vector),
                                               std::move(item->metadata)));
    index_metadata(slot);
    out.push_back(slot);
  }
  if (storage_ != nullptr) {
    // Starts past the replacements, which set_batch has already logged: with 2 of them and 3 new
    // records, i runs from 2 to 4.
    for (size_t i = out.size() - fresh.size(); i < out.size(); ++i) KOVA_TRY(log_insert(out[i]));
  }
  return {};
}

}  // namespace kovadb::store
