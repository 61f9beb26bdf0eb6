// Store maintenance: compaction, graph reordering and merging another store's records.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/kova/file.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {

Result<uint64_t, CoreError> VectorStore::compact() {
  // Compaction ends in a checkpoint, which the text index must not fall behind: its commit
  // comes first, so that a failed one refuses the compaction before anything is renumbered.
  if (storage_ != nullptr) KOVA_TRY(commit_texts_for_checkpoint());
  const uint64_t removed = record_store_.deleted().cardinality();
  if (removed == 0) {
    // Nothing to renumber; a persistent store still gets a fresh data file, which drops what
    // earlier checkpoints left behind.
    if (storage_ != nullptr) {
      storage_->request_fresh_file();
      KOVA_TRY(flush());
    }
    return uint64_t{0};
  }

  record_store_ = record_store_.live_records();

  // Every slot has a new number: the next checkpoint must write every vector anew, and no
  // index over the old numbers may survive, whatever happens to the rebuild.
  if (storage_ != nullptr) storage_->reset_vector_locations();
  index_.reset();
  metadata_index_ = kova::MetadataIndex();
  for (const auto& entry : record_store_.iter_live()) {
    if (entry.record.metadata) {
      metadata_index_.index_json(entry.slot, *entry.record.metadata, TableMetadata{record_store_});
    }
  }
  if (record_store_.live_count() != 0) KOVA_TRY(rebuild_index());
  // The compacted store goes into a fresh data file at once: the file shrinks to the live
  // records, and the log is emptied.
  if (storage_ != nullptr) {
    storage_->request_fresh_file();
    KOVA_TRY(flush());
  }
  return removed;
}

Result<uint64_t, CoreError> VectorStore::optimize() {
  if (index_ == nullptr) return uint64_t{0};
  auto reordered = index_->optimize();
  // The graph wrapper's error already reads "Optimization failed: {}"; it passes on unchanged.
  if (!reordered) return unexpected(std::move(reordered).error());
  if (!reordered->has_value()) return uint64_t{0};
  const uint64_t n = **reordered;
  // The graph's node numbers changed; the next checkpoint stores the reordered graph.
  if (storage_ != nullptr) storage_->mark_changed();
  return static_cast<uint64_t>(n);
}

Result<uint64_t, CoreError> VectorStore::merge_from(const VectorStore& other) {
  if (&other == this) return uint64_t{0};
  if (other.dimensions() != dimensions()) {
    return unexpected(CoreError(merge_dimension_message(dimensions(), other.dimensions())));
  }
  if (other.len() == 0) return uint64_t{0};
  if (other.has_text_index() && text_index_ == nullptr) {
    KOVA_TRY(enable_text_search_with_config(std::nullopt));
  }
  uint64_t copied = 0;
  // The copied records' texts, queued after the copy. Borrowed from `other`, which does not
  // change during the call.
  std::vector<std::pair<std::string_view, std::string_view>> texts;
  for (const auto& entry : other.record_store().iter_live()) {
    if (record_store_.slot_of(entry.record.id).has_value()) continue;
    std::unique_ptr<nlohmann::json> meta =
        entry.record.metadata ? std::make_unique<nlohmann::json>(*entry.record.metadata) : nullptr;
    const std::string* text = text_of(entry.record.metadata.get());
    if (other.has_text_index() && text != nullptr && entry.record.id.size() <= kMaxTextIdBytes)
      texts.emplace_back(entry.record.id, *text);
    KOVA_ASSIGN_OR_RETURN(
        uint32_t slot, record_store_.upsert(entry.record.id, entry.record.vector, std::move(meta)));
    // Merged records are visible to filters answered by the metadata index too.
    index_metadata(slot);
    ++copied;
  }
  if (storage_ != nullptr && copied != 0) storage_->mark_changed();
  auto rebuilt = rebuild_index();
  // The old index does not cover the copied records: drop it so that searches scan.
  if (!rebuilt) index_.reset();
  // The copied records stay either way, and so do their texts.
  for (const auto& [id, text] : texts) {
    KOVA_TRY(
        queue_text(id, kova::WalText{.effect = kova::WalTextEffect::kCarried, .text = {}}, text));
  }
  if (!rebuilt) return unexpected(std::move(rebuilt).error());
  return copied;
}

}  // namespace kovadb::store
