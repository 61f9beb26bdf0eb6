// Store maintenance: compaction, graph reordering and merging another store's records.
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <nlohmann/json.hpp>

#include "src/kova/errors.h"
#include "src/kova/file.h"
#include "src/text/text_index.h"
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

Result<uint64_t, CoreError> VectorStore::merge_from(VectorStore& other) {
  if (&other == this) return uint64_t{0};
  if (other.dimensions() != dimensions()) {
    return unexpected(CoreError(merge_dimension_message(dimensions(), other.dimensions())));
  }
  if (other.len() == 0) return uint64_t{0};

  // The copied records bring the texts of the source's text index: its documents at its last
  // commit, so what it has queued since is committed first. A failed commit refuses the merge:
  // the index lacks texts that only the source's log (or journal) holds until a commit succeeds.
  // A source whose text index could not be opened cannot give its texts either. A source
  // without a text index has only the copies in its records' metadata.
  if (other.text_open_error_.has_value()) return unexpected(*other.text_open_error_);
  if (other.text_commit_pending()) KOVA_TRY(other.commit_text_index());
  if (other.text_error_.has_value()) return unexpected(*other.text_error_);
  std::vector<text::TextIndex::IndexedText> indexed;
  absl::flat_hash_map<std::string_view, const text::TextIndex::IndexedText*> indexed_text_of;
  if (other.has_text_index()) {
    KOVA_ASSIGN_OR_RETURN(indexed, other.text_index()->indexed_texts());
    for (const text::TextIndex::IndexedText& document : indexed) {
      indexed_text_of[document.id] = &document;
    }
  }
  // A text index that failed to open gets the copies' texts at the next opening that has it.
  const bool with_texts =
      text_index_ != nullptr || text_open_error_.has_value() || other.has_text_index();

  // Every copy is checked, and what its log entry holds is settled, before anything changes.
  struct Copy {
    uint32_t source_slot;
    std::string metadata_text;  // the log's form of the metadata (empty in memory)
    kova::WalText text;         // the text the record brings (kKept: none)
  };
  std::vector<Copy> copies;
  size_t id_bytes = 0;
  for (const auto& entry : other.record_store().iter_live()) {
    const RecordView& record = entry.record;
    if (record_store_.slot_of(record.id).has_value()) continue;
    if (record.vector.size() != dimensions()) {
      return unexpected(CoreError(vector_dimension_message(dimensions(), record.vector.size())));
    }
    Copy copy{.source_slot = entry.slot, .metadata_text = {}, .text = {}};
    KOVA_ASSIGN_OR_RETURN(copy.metadata_text, loggable_metadata(record.id, record.vector.size(),
                                                                record.metadata.get()));
    const std::string* metadata_copy = text_of(record.metadata.get());
    std::optional<std::string_view> text;
    // The document's terms, when its rebuilt text would not index to them.
    std::string_view terms;
    if (!other.has_text_index()) {
      if (metadata_copy != nullptr) text = *metadata_copy;
    } else if (auto found = indexed_text_of.find(record.id); found != indexed_text_of.end()) {
      // The metadata's copy is the text itself when it indexes as the document did.
      const text::TextIndex::IndexedText& document = *found->second;
      if (metadata_copy != nullptr &&
          other.text_index()->indexed_form(*metadata_copy) == document.text) {
        text = std::string_view(*metadata_copy);
      } else {
        text = document.text;
        terms = document.tokens;
      }
    }
    if (with_texts && text.has_value() && record.id.size() <= kMaxTextIdBytes) {
      if (!terms.empty()) {
        if (storage_ != nullptr && terms.size() > kova::kMaxLoggedTextBytes)
          return unexpected(CoreError(kova::text_too_large_message(terms.size())));
        copy.text = kova::WalText{.effect = kova::WalTextEffect::kTerms, .text = terms};
      } else {
        KOVA_ASSIGN_OR_RETURN(copy.text, text_effect(TextWrite::kReplace, /*replaces=*/false, *text,
                                                     record.metadata.get()));
      }
    }
    id_bytes += record.id.size();
    copies.push_back(std::move(copy));
  }
  if (other.has_text_index() && text_index_ == nullptr) {
    KOVA_TRY(enable_text_search_with_config(std::nullopt));
  }

  // The log takes the copies first, as one batch (one sync), and only then does the store:
  // a crash keeps all the copies, each with its text, or none (replay applies a batch only
  // whole), and a failure of the log or of the copying (an exhausted heap) leaves the store
  // as it was and cuts the log back, so that none of them replays.
  std::vector<uint32_t> source_slots;
  source_slots.reserve(copies.size());
  for (const Copy& copy : copies) source_slots.push_back(copy.source_slot);
  // What queueing the copies' texts needs, made before anything changes.
  std::vector<std::string_view> copy_ids(copies.size());
  std::vector<kova::WalText> copy_texts(copies.size());
  std::vector<std::string_view> texts(copies.size());
  for (size_t i = 0; i < copies.size(); ++i) {
    const RecordRef record = other.record_store().record_at(copies[i].source_slot);
    copy_ids[i] = record->id;
    copy_texts[i] = copies[i].text;
    texts[i] = copies[i].text.effect == kova::WalTextEffect::kFromMetadata
                   ? std::string_view(*text_of(record->metadata.get()))
                   : copies[i].text.text;
  }
  std::vector<TextChange> notes = prepare_text_notes(copy_ids, copy_texts, texts);
  auto logged = [&]() -> Result<void, CoreError> {
    KOVA_TRY(storage_->wal_begin_batch(copies.size()));
    for (const Copy& copy : copies) {
      const RecordRef record = other.record_store().record_at(copy.source_slot);
      KOVA_TRY(log_record(record->id, record->vector, copy.metadata_text, copy.text));
    }
    KOVA_TRY(storage_->commit_log(kova::LoggedChange::kBatch));
    return {};
  };
  KOVA_TRY(write_copies(other.record_store(), source_slots, id_bytes, logged));
  if (storage_ != nullptr && !copies.empty()) storage_->mark_changed();
  // A rebuild that throws (an exhausted heap) is raised only once the texts are queued.
  std::exception_ptr thrown;
  Result<void, CoreError> rebuilt;
  try {
    rebuilt = rebuild_index();
  } catch (const std::exception&) {
    thrown = std::current_exception();
  }
  // The old index does not cover the copied records: drop it so that searches scan.
  if (!rebuilt || thrown) index_.reset();
  // The copied records stay either way, and so do their texts, queued last: the log holds
  // each text beside its record.
  queue_written_texts(copy_ids, copy_texts, texts, notes);
  if (thrown) std::rethrow_exception(thrown);
  if (!rebuilt) return unexpected(std::move(rebuilt).error());
  return static_cast<uint64_t>(copies.size());
}

}  // namespace kovadb::store
