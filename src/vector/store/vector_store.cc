#include "src/vector/store/vector_store.h"

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/kova/errors.h"
#include "src/kova/file.h"
#include "src/kova/stored_json.h"
#include "src/text/text_index.h"
#include "src/vector/hnsw/index/pool.h"
#include "src/vector/store/graph_index.h"

namespace kovadb::store {

SearchResult::SearchResult()
    : metadata(std::make_shared<const nlohmann::json>(nlohmann::json::object())) {}
SearchResult::SearchResult(std::string hit_id, float hit_distance,
                           std::shared_ptr<const nlohmann::json> meta)
    : id(std::move(hit_id)), distance(hit_distance), metadata(std::move(meta)) {}

// The largest insert entry the limits allow stays far below the log's cap on an entry.
static_assert(4 + uint64_t{kova::kMaxIdBytes} + 1 + 4 + 4 * uint64_t{kova::kMaxDimension} + 4 +
                  kova::kMaxMetadataBytes + 4 + kova::kMaxLoggedTextBytes <=
              kova::kMaxWalPayloadBytes);

Result<std::string, CoreError> VectorStore::loggable_metadata(
    std::string_view id, size_t dimension, const nlohmann::json* metadata) const {
  if (storage_ == nullptr) return std::string();
  if (id.size() > kova::kMaxIdBytes)
    return unexpected(CoreError(kova::id_too_long_message(id.size())));
  if (dimension > kova::kMaxDimension)
    return unexpected(CoreError(kova::dimension_message(dimension)));
  std::string text;
  if (metadata != nullptr) {
    try {
      text = metadata->dump();
    } catch (const nlohmann::json::exception& e) {
      return unexpected(CoreError(e.what()));
    }
  }
  if (text.size() > kova::kMaxMetadataBytes)
    return unexpected(CoreError(kova::metadata_too_large_message(text.size())));
  if (const size_t depth = kova::json_text_depth(text); depth > kova::kMaxMetadataDepth)
    return unexpected(CoreError(kova::metadata_too_deep_message(depth)));
  return text;
}

Result<std::vector<std::string>, CoreError> VectorStore::loggable_batch(
    std::span<const Record> items) const {
  std::vector<std::string> texts;
  if (storage_ == nullptr) return texts;
  if (items.size() < kParallelLoggableItems) {
    texts.reserve(items.size());
    for (const Record& item : items) {
      KOVA_ASSIGN_OR_RETURN(std::string text,
                            loggable_metadata(item.id, item.vector.size(), item.metadata.get()));
      texts.push_back(std::move(text));
    }
    return texts;
  }
  // A large batch is turned into text on the pool (texts carried in the metadata make this a
  // good share of the write). The items are read only; the error reported is the first item's
  // in batch order, as above, and a throw is passed on once every thread has stopped.
  texts.resize(items.size());
  std::vector<std::optional<CoreError>> errors(items.size());
  std::atomic<bool> failed{false};
  std::exception_ptr thrown;
  std::atomic<bool> threw{false};
  hnsw::for_each_index(0, items.size(), [&](size_t i) {
    try {
      const Record& item = items[i];
      Result<std::string, CoreError> text =
          loggable_metadata(item.id, item.vector.size(), item.metadata.get());
      if (text.has_value()) {
        texts[i] = std::move(text).value();
      } else {
        errors[i] = std::move(text).error();
        failed.store(true, std::memory_order_relaxed);
      }
      return true;
    } catch (...) {
      if (!threw.exchange(true)) thrown = std::current_exception();
      return false;
    }
  });
  if (thrown) std::rethrow_exception(thrown);
  if (failed.load(std::memory_order_relaxed)) {
    for (std::optional<CoreError>& error : errors) {
      if (error.has_value()) return unexpected(std::move(*error));
    }
  }
  return texts;
}

Result<void, CoreError> VectorStore::log_insert(uint32_t slot, std::string_view metadata_text,
                                                const kova::WalText& text) {
  RecordRef record = record_store_.record_at(slot);
  KOVA_CHECK(record != nullptr, "a written slot holds no record");
  return log_record(record->id, record->vector, metadata_text, text);
}

Result<void, CoreError> VectorStore::hand_log_to_os() {
  KOVA_TRY(storage_->commit_log(kova::LoggedChange::kSingleWrite));
  return {};
}

VectorStore::VectorStore() = default;
VectorStore::~VectorStore() = default;
VectorStore::VectorStore(VectorStore&&) noexcept = default;
VectorStore& VectorStore::operator=(VectorStore&&) noexcept = default;

const hnsw::SegmentManager* VectorStore::segments() const {
  return index_ != nullptr ? index_->segment_manager() : nullptr;
}

const hnsw_index::HNSWIndex* VectorStore::hnsw_index() const {
  return index_ != nullptr ? index_->single_graph() : nullptr;
}

void VectorStore::set_hnsw_index(std::unique_ptr<hnsw_index::HNSWIndex> index) {
  index_.reset();
  if (index != nullptr) index_ = std::make_unique<GraphIndex>(std::move(*index));
}

void VectorStore::set_ef_search(uint64_t ef_search) {
  ef_search_ = ef_search;
  if (index_ != nullptr) index_->set_ef_search(ef_search);
}

std::optional<Record> VectorStore::get(std::string_view id) const {
  RecordRef record = record_store_.get(id);
  if (record == nullptr) return std::nullopt;
  auto metadata = std::make_unique<nlohmann::json>(record->metadata ? *record->metadata
                                                                    : nlohmann::json::object());
  return Record(record->id, record->vector, std::move(metadata));
}

std::vector<std::string> VectorStore::ids() const {
  std::vector<std::string> out;
  out.reserve(record_store_.live_count());
  for (RecordStore::LiveEntry e : record_store_.iter_live()) out.push_back(e.record.id);
  return out;
}

std::vector<Record> VectorStore::items() const {
  std::vector<Record> out;
  out.reserve(record_store_.live_count());
  for (RecordStore::LiveEntry e : record_store_.iter_live()) {
    auto metadata =
        std::make_unique<nlohmann::json>(e.record.metadata ? *e.record.metadata : nlohmann::json());
    out.emplace_back(e.record.id, e.record.vector, std::move(metadata));
  }
  return out;
}

Result<uint64_t, CoreError> VectorStore::delete_batch(std::span<const std::string> ids,
                                                      const ReadersBeside& readers_beside) {
  if (ids.empty()) return uint64_t{0};
  // A delete entry the log's readers would refuse would be lost at replay.
  if (storage_ != nullptr) {
    for (const std::string& id : ids) {
      if (id.size() > kova::kMaxIdBytes)
        return unexpected(CoreError(kova::id_too_long_message(id.size())));
    }
  }
  std::vector<uint32_t> slots;
  std::vector<const std::string*> deleted_ids;
  for (const std::string& id : ids) {
    std::optional<uint32_t> slot = record_store_.remove(id);
    if (!slot.has_value()) continue;
    metadata_index_.remove(*slot, TableMetadata{record_store_});
    slots.push_back(*slot);
    deleted_ids.push_back(&id);
  }
  if (index_ != nullptr) {
    for (uint32_t slot : slots) index_->mark_deleted(slot);
  }
  // Every change in memory is made before the first log entry is written. A failed log write
  // does not stop the others, but it is reported: that deletion is not durable. The text
  // deletion follows each id's log entry, whether or not that was written: the record is gone
  // from memory either way. The log is forced to disk once, after the last entry: a sync per
  // entry would cost a disk flush per id, and the call acknowledges no deletion before it
  // returns. A crash inside the call keeps the entries that reached the log, each of which
  // replays on its own.
  std::optional<CoreError> log_error;
  for (const std::string* id : deleted_ids) {
    if (storage_ != nullptr) {
      auto logged = storage_->wal_append_delete(*id);
      if (!logged.has_value() && !log_error.has_value()) {
        log_error = CoreError(std::move(logged).error());
      }
    }
    if (text_index_ != nullptr) {
      (void)queue_text(*id, kova::WalText{.effect = kova::WalTextEffect::kDropped, .text = {}}, {});
    } else if (text_open_error_.has_value()) {
      // The delete entry stands for the text's drop, which the next opening with the index
      // applies; checkpoints keep it in the log till then.
      log_keeps_texts_ = true;
    }
  }
  if (storage_ != nullptr && !deleted_ids.empty()) {
    auto synced = storage_->commit_log(kova::LoggedChange::kDelete);
    if (!synced.has_value() && !log_error.has_value()) {
      log_error = CoreError(std::move(synced).error());
    }
  }
  if (!slots.empty()) drop_dead_nodes_when_due(readers_beside);
  if (log_error.has_value()) return unexpected(std::move(*log_error));
  return static_cast<uint64_t>(slots.size());
}

bool VectorStore::index_build_due() const {
  return !has_vector_index() && record_store_.live_count() >= kMinIndexedRecords;
}

}  // namespace kovadb::store
