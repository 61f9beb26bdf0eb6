// Single and batch writes of VectorStore.
#include <algorithm>
#include <functional>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/kova/file.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/types.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/segment_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

CoreError store_dimension_mismatch(uint32_t expected, size_t actual) {
  return CoreError(store_dimension_message(expected, actual));
}

CoreError dimension_mismatch(uint64_t expected, size_t actual) {
  return CoreError(vector_dimension_message(expected, actual));
}

CoreError segment_insert_failed(const hnsw::HNSWError& e) {
  return CoreError::wrapping(e, segment_insert_failed_message(e.message()));
}

CoreError segment_build_failed(const hnsw::HNSWError& e) {
  return CoreError::wrapping(e, segment_build_failed_message(e.message()));
}

}  // namespace

void VectorStore::index_metadata(uint32_t slot) {
  RecordRef record = record_store_.record_at(slot);
  if (record != nullptr && record->metadata)
    metadata_index_.index_json(slot, *record->metadata, TableMetadata{record_store_});
}

hnsw::SegmentConfig VectorStore::segment_config(uint64_t dims) const {
  hnsw::SegmentConfig config;
  config.params = hnsw::HNSWParams::with_defaults(m_, ef_construction_);
  config.dims = dims;
  config.capacity = segment_capacity_;
  config.metric = metric_;
  config.quantized = quantization_;
  return config;
}

Result<void, CoreError> VectorStore::precheck_indexed_vector(std::span<const float> vector) const {
  if (index_ != nullptr) return index_->check_vector(vector);
  if (!hnsw::all_finite_vector(vector)) {
    return unexpected(hnsw::HNSWError::invalid_vector().to_core_error());
  }
  return {};
}

Result<void, CoreError> VectorStore::index_vector(uint32_t slot, std::optional<uint32_t> old_slot) {
  if (index_ == nullptr) return {};
  return index_->insert(slot, record_store_.record_at(slot)->vector, old_slot);
}

Result<std::unique_ptr<VectorIndex>, hnsw::HNSWError> VectorStore::build_segments_from_live()
    const {
  KOVA_ASSIGN_OR_RETURN(
      std::unique_ptr<SegmentIndex> index,
      SegmentIndex::build_from_live(segment_config(record_store_.dimensions()), record_store_));
  return std::unique_ptr<VectorIndex>(std::move(index));
}

Result<std::unique_ptr<VectorIndex>, hnsw::HNSWError> VectorStore::make_empty_segments() const {
  KOVA_ASSIGN_OR_RETURN(std::unique_ptr<SegmentIndex> index,
                        SegmentIndex::make_empty(segment_config(record_store_.dimensions())));
  return std::unique_ptr<VectorIndex>(std::move(index));
}

Result<uint32_t, CoreError> VectorStore::set(std::string id, std::vector<float> vector,
                                             nlohmann::json metadata) {
  return write_record(std::move(id), std::move(vector), std::move(metadata),
                      TextWrite::kDropOnReplace, {});
}

Result<uint32_t, CoreError> VectorStore::write_record(std::string id, std::vector<float> vector,
                                                      nlohmann::json metadata, TextWrite change,
                                                      std::string_view text) {
  // Every check comes before the first change, so that a refused call changes nothing.
  const uint32_t dims = record_store_.dimensions();
  if (dims != 0 && vector.size() != dims) {
    return unexpected(store_dimension_mismatch(dims, vector.size()));
  }
  if (!has_vector_index()) {
    if (!hnsw::all_finite_vector(vector)) {
      return unexpected(segment_insert_failed(hnsw::HNSWError::invalid_vector()));
    }
  } else {
    KOVA_TRY(precheck_indexed_vector(vector));
  }
  KOVA_ASSIGN_OR_RETURN(const std::string metadata_text,
                        loggable_metadata(id, vector.size(), &metadata));
  std::optional<uint32_t> old_slot = record_store_.slot_of(id);
  KOVA_ASSIGN_OR_RETURN(const kova::WalText logged,
                        text_effect(change, old_slot.has_value(), text, &metadata));

  if (!has_vector_index()) {
    record_store_.set_dimensions(static_cast<uint32_t>(vector.size()));
    // The first manager takes in the records the store already holds; else they would never
    // be found by an unfiltered search.
    Result<std::unique_ptr<VectorIndex>, hnsw::HNSWError> manager =
        record_store_.live_count() != 0 ? build_segments_from_live() : make_empty_segments();
    if (!manager.has_value()) {
      return unexpected(CoreError::wrapping(
          manager.error(), segment_manager_failed_message(manager.error().message())));
    }
    index_ = std::move(manager).value();
  }

  // The text change is queued once nothing can refuse the write.
  KOVA_TRY(queue_text(id, logged, text));
  KOVA_ASSIGN_OR_RETURN(
      uint32_t slot, record_store_.upsert(std::move(id), std::move(vector), std::move(metadata)));
  KOVA_TRY(index_vector(slot, old_slot));
  if (old_slot.has_value()) metadata_index_.remove(*old_slot, TableMetadata{record_store_});
  index_metadata(slot);
  if (storage_ != nullptr) {
    KOVA_TRY(log_insert(slot, metadata_text, logged));
    KOVA_TRY(hand_log_to_os());
  }
  return slot;
}

Result<std::vector<uint32_t>, CoreError> VectorStore::set_batch(std::vector<Record> items) {
  return set_batch_with_texts(std::move(items), {});
}

Result<std::vector<uint32_t>, CoreError> VectorStore::set_batch_with_texts(
    std::vector<Record> items, std::span<const std::optional<std::string>> texts,
    const std::function<void()>& between_records) {
  KOVA_CHECK(texts.empty() || texts.size() == items.size(), "one text slot per batch item");
  std::vector<uint32_t> out;
  if (items.empty()) return out;
  auto text_at = [&](size_t i) -> const std::optional<std::string>* {
    return texts.empty() || !texts[i].has_value() ? nullptr : &texts[i];
  };
  for (size_t i = 0; i < items.size(); ++i) {
    if (text_at(i) != nullptr) KOVA_TRY(check_text_id(items[i].id));
  }

  // Split once, before anything is written: a new id that occurs twice is new both times.
  std::vector<std::pair<Record*, uint32_t>> replacements;
  std::vector<Record*> fresh;
  std::vector<bool> live_before(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    Record& item = items[i];
    std::optional<uint32_t> old_slot = record_store_.slot_of(item.id);
    live_before[i] = old_slot.has_value();
    if (old_slot.has_value()) {
      replacements.emplace_back(&item, *old_slot);
    } else {
      fresh.push_back(&item);
    }
  }

  // Every item is checked before the first change, so that a refused batch changes nothing.
  for (auto& [item, old_slot] : replacements) {
    const uint32_t dims = record_store_.dimensions();
    if (item->vector.size() != dims) {
      return unexpected(dimension_mismatch(dims, item->vector.size()));
    }
    KOVA_TRY(precheck_indexed_vector(item->vector));
  }
  if (!fresh.empty()) KOVA_TRY(check_new_records(fresh));
  KOVA_ASSIGN_OR_RETURN(const std::vector<std::string> metadata_texts, loggable_batch(items));
  auto index_of = [&](const Record* item) { return static_cast<size_t>(item - items.data()); };
  auto text_of = [&](const Record* item) -> std::string_view {
    return metadata_texts[index_of(item)];
  };
  // What each item does to its id's text. An item replaces a live record when its id was live
  // before the batch or an earlier item wrote it; the changes are queued in batch order.
  std::vector<kova::WalText> logged(items.size());
  if (text_index_ != nullptr) {
    absl::flat_hash_set<std::string_view> written;
    for (size_t i = 0; i < items.size(); ++i) {
      const bool earlier = !written.insert(items[i].id).second;
      const std::optional<std::string>* text = text_at(i);
      KOVA_ASSIGN_OR_RETURN(
          logged[i],
          text_effect(text != nullptr ? TextWrite::kReplace : TextWrite::kDropOnReplace,
                      live_before[i] || earlier, text != nullptr ? **text : std::string_view(),
                      items[i].metadata.get()));
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const std::optional<std::string>* text = text_at(i);
      KOVA_TRY(queue_text(items[i].id, logged[i], text != nullptr ? **text : std::string_view()));
    }
  }

  out.reserve(items.size());
  for (auto& [item, old_slot] : replacements) {
    KOVA_ASSIGN_OR_RETURN(uint32_t slot,
                          record_store_.upsert(std::move(item->id), std::move(item->vector),
                                               std::move(item->metadata)));
    KOVA_TRY(index_vector(slot, old_slot));
    metadata_index_.remove(old_slot, TableMetadata{record_store_});
    index_metadata(slot);
    if (storage_ != nullptr) KOVA_TRY(log_insert(slot, text_of(item), logged[index_of(item)]));
    out.push_back(slot);
    if (between_records) between_records();
  }
  if (!fresh.empty()) {
    if (has_vector_index()) {
      KOVA_TRY(write_new_records(fresh, between_records, out));
    } else {
      KOVA_TRY(write_new_records_parallel(fresh, out));
    }
    if (storage_ != nullptr) {
      const size_t first = out.size() - fresh.size();
      for (size_t i = 0; i < fresh.size(); ++i) {
        KOVA_TRY(log_insert(out[first + i], text_of(fresh[i]), logged[index_of(fresh[i])]));
      }
    }
  }
  if (storage_ != nullptr) KOVA_TRY(storage_->commit_log(kova::LoggedChange::kBatch));
  const size_t vector_bytes = items.size() * record_store_.dimensions() * sizeof(float);
  release_written_batch(std::move(items), vector_bytes);
  return out;
}

Result<void, CoreError> VectorStore::check_new_records(std::span<Record* const> fresh) const {
  if (has_vector_index()) {
    const uint32_t dims = record_store_.dimensions();
    for (size_t i = 0; i < fresh.size(); ++i) {
      const std::vector<float>& v = fresh[i]->vector;
      if (v.size() != dims) {
        return unexpected(CoreError(batch_dimension_message(i, dims, v.size())));
      }
      KOVA_TRY(precheck_indexed_vector(v));
    }
    return {};
  }
  const size_t d = fresh.front()->vector.size();
  const uint32_t dims = record_store_.dimensions();
  if (dims != 0 && d != dims) return unexpected(store_dimension_mismatch(dims, d));
  for (Record* item : fresh) {
    if (item->vector.size() != d) return unexpected(dimension_mismatch(d, item->vector.size()));
  }
  for (Record* item : fresh) {
    if (!hnsw::all_finite_vector(item->vector)) {
      return unexpected(segment_build_failed(hnsw::HNSWError::invalid_vector()));
    }
  }
  return {};
}

void VectorStore::reserve_records(std::span<Record* const> fresh) {
  if (fresh.empty()) return;
  size_t id_bytes = 0;
  for (const Record* item : fresh) id_bytes += item->id.size();
  record_store_.reserve(fresh.size(), static_cast<uint32_t>(fresh.front()->vector.size()),
                        id_bytes);
}

Result<void, CoreError> VectorStore::append_records(std::span<Record* const> fresh,
                                                    std::vector<uint32_t>& out) {
  for (Record* item : fresh) {
    KOVA_ASSIGN_OR_RETURN(uint32_t slot,
                          record_store_.upsert(std::move(item->id), std::move(item->vector),
                                               std::move(item->metadata)));
    index_metadata(slot);
    out.push_back(slot);
  }
  return {};
}

Result<void, CoreError> VectorStore::write_new_records(std::span<Record* const> fresh,
                                                       const std::function<void()>& between_records,
                                                       std::vector<uint32_t>& out) {
  reserve_records(fresh);
  // Large batches are linked in parallel into whichever index the store has, in pieces of
  // about equal size of at most VectorIndex::kParallelPieceRecords; small ones go one by one.
  // Waiting readers are let in between the records or the pieces.
  const bool one_by_one = fresh.size() < VectorIndex::kParallelInsertRecords;
  const size_t pieces =
      (fresh.size() + VectorIndex::kParallelPieceRecords - 1) / VectorIndex::kParallelPieceRecords;
  const size_t step = one_by_one ? 1 : (fresh.size() + pieces - 1) / pieces;
  for (size_t at = 0; at < fresh.size(); at += step) {
    const size_t first = out.size();
    KOVA_TRY(append_records(fresh.subspan(at, std::min(step, fresh.size() - at)), out));
    KOVA_TRY(index_->insert_batch(record_store_, std::span<const uint32_t>(out).subspan(first)));
    if (between_records) between_records();
  }
  return {};
}

Result<void, CoreError> VectorStore::write_new_records_parallel(std::span<Record* const> fresh,
                                                                std::vector<uint32_t>& out) {
  record_store_.set_dimensions(static_cast<uint32_t>(fresh.front()->vector.size()));
  reserve_records(fresh);
  KOVA_TRY(append_records(fresh, out));
  // The build takes every live record: the new ones and any the store held without an index.
  auto manager = build_segments_from_live();
  if (!manager.has_value()) return unexpected(segment_build_failed(manager.error()));
  index_ = std::move(manager).value();
  if (quantization_ && storage_ != nullptr) storage_->put_quantization_mode();
  return {};
}

}  // namespace kovadb::store
