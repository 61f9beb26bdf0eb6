// Single and batch writes of VectorStore.
#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/fault_point.h"
#include "src/common/undo.h"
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

// The sync of a large batch's log entries, run on a thread of its own while the batch's first
// records are stored and linked: the batch is kept, and readers are let in to see any of it,
// only once the sync has succeeded; one whose sync fails is taken back as one whose log refused
// it. Nothing else uses the log meanwhile.
class LogSync {
 public:
  explicit LogSync(kova::KovaFile& file) : file_(file) {}
  LogSync(const LogSync&) = delete;
  LogSync& operator=(const LogSync&) = delete;
  ~LogSync() {
    if (thread_.joinable()) thread_.join();
  }
  // Starts the sync; without a thread to be had, syncs here.
  void start() {
    try {
      thread_ = std::thread([this] {
        synced_ = file_.commit_log(kova::LoggedChange::kBatch);
        done_.store(true, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      synced_ = file_.commit_log(kova::LoggedChange::kBatch);
      done_.store(true, std::memory_order_relaxed);
    }
  }
  // Whether the sync has ended (wait() then returns at once).
  bool done() const { return done_.load(std::memory_order_acquire); }
  Result<void, IoError> wait() {
    if (thread_.joinable()) thread_.join();
    return synced_;
  }

 private:
  kova::KovaFile& file_;
  Result<void, IoError> synced_;  // written by the thread, read after it is joined
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// Room for one more element, growing geometrically so that a long write stays linear.
template <typename T>
void reserve_one_more(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}

}  // namespace

// What a write has changed, so that a write that fails part-way (its log refusing the entries,
// the heap running out while it links or indexes) is taken back whole: the log is cut back to
// where it ended, the records are taken out of the table (the records they replaced live
// again), the vector index is restored (or dropped, when the write made it) and the metadata
// index loses what the write indexed and gets back what it removed.
class VectorStore::WriteUndo {
 public:
  explicit WriteUndo(VectorStore& store) : store_(store), records_(store.record_store_.mark()) {
    if (store.storage_ != nullptr) log_ = store.storage_->log_mark();
  }
  WriteUndo(const WriteUndo&) = delete;
  WriteUndo& operator=(const WriteUndo&) = delete;

  // Runs the write; keeps what it did when it succeeds, else (an error or a throw) takes it
  // back.
  template <typename Write>
  auto run(Write&& write) -> decltype(write()) {
    return keep_or_roll_back(
        std::forward<Write>(write), [this] { keep(); }, [this] { roll_back(); });
  }

  // The write made the store's vector index: a roll-back drops it.
  void made_index() { made_index_ = true; }
  // Records the vector index's changes from here on (the one the store had before the write).
  void record_index() {
    if (made_index_ || recording_ || store_.index_ == nullptr) return;
    store_.index_->begin_undo();
    recording_ = true;
  }
  // Room for `n` more replaced slots, so that noting them allocates nothing.
  void expect_replaced(size_t n) { revived_.reserve(revived_.size() + n); }
  // The record about to be written replaces the live record at `slot`. Noted before the
  // record is written, so that nothing can fail in between.
  void replaces(uint32_t slot) {
    reserve_one_more(revived_);
    revived_.push_back(slot);
  }
  // Takes the metadata of the replaced record at `slot` out of the metadata index.
  void unindex(uint32_t slot) {
    fault_point();
    reserve_one_more(unindexed_);
    store_.metadata_index_.remove(slot, TableMetadata{store_.record_store_});
    unindexed_.push_back(slot);
  }
  // Indexes the metadata of the record written at `slot`, noting the fields it makes.
  void index(uint32_t slot) {
    fault_point();
    RecordRef record = store_.record_store_.record_at(slot);
    if (record == nullptr || !record->metadata) return;
    const nlohmann::json& metadata = *record->metadata;
    if (metadata.is_object()) {
      for (auto it = metadata.begin(); it != metadata.end(); ++it) {
        const nlohmann::json& v = it.value();
        const bool indexed = v.is_boolean() || v.is_number() || v.is_string();
        // A field an earlier record of the write made is found here; an object's keys are
        // distinct: each new field is noted once.
        if (indexed && store_.metadata_index_.get(it.key()) == nullptr) {
          new_fields_.push_back(it.key());
        }
      }
    }
    reserve_one_more(indexed_);
    indexed_.push_back(slot);
    store_.metadata_index_.index_json(slot, metadata, TableMetadata{store_.record_store_});
  }

 private:
  void keep() {
    if (recording_) store_.index_->keep();
    recording_ = false;
  }

  void roll_back() {
    VectorStore& s = store_;
    // The metadata index first: it reads the records' metadata back from the table.
    const TableMetadata records{s.record_store_};
    for (auto it = indexed_.rbegin(); it != indexed_.rend(); ++it) {
      s.metadata_index_.remove(*it, records);
    }
    for (const std::string& field : new_fields_) s.metadata_index_.erase_field(field);
    // A slot replaced twice by one batch is noted twice and indexed again once.
    std::sort(unindexed_.begin(), unindexed_.end());
    unindexed_.erase(std::unique(unindexed_.begin(), unindexed_.end()), unindexed_.end());
    for (uint32_t slot : unindexed_) {
      RecordRef record = s.record_store_.record_at(slot);
      if (record != nullptr && record->metadata) {
        s.metadata_index_.index_json(slot, *record->metadata, records);
      }
    }
    if (made_index_) {
      s.index_.reset();
    } else if (recording_) {
      s.index_->roll_back();
    }
    recording_ = false;
    s.record_store_.roll_back(records_, revived_);
    // The log last. A cut that fails is retried before the log's next write; the write's own
    // error is the one reported.
    if (log_.has_value()) (void)s.storage_->rewind_log(*log_);
  }

  VectorStore& store_;
  RecordStore::Mark records_;
  std::optional<kova::Wal::Mark> log_;
  bool made_index_ = false;
  bool recording_ = false;
  std::vector<uint32_t> revived_;
  std::vector<uint32_t> unindexed_;
  std::vector<uint32_t> indexed_;
  std::vector<std::string> new_fields_;
};

// The text changes of a large batch, handed to the text writer on a thread of their own while
// the batch's records are written and linked, instead of after them on the calling thread: the
// writer indexes on its own threads, but taking the documents is serial work. The hand-off
// starts once the log holds the batch. The writer cannot take back what it was handed: when the
// batch is taken back, the writer is given up (as after a failed commit, without an error), so
// that the next commit replaces it and queues every change the store kept again. The thread
// touches nothing but the writer (and the ids it copied); the store notes the changes once the
// batch is kept.
class VectorStore::TextHandOff {
 public:
  explicit TextHandOff(VectorStore& store) : store_(store) {}
  TextHandOff(const TextHandOff&) = delete;
  TextHandOff& operator=(const TextHandOff&) = delete;
  // A batch that is taken back (by an error or a throw) gives up the writer.
  ~TextHandOff() {
    if (!thread_.joinable()) return;
    thread_.join();
    if (!kept_) {
      store_.text_writer_lost_ = true;
      store_.text_changed_ = true;
    }
  }

  // Copies what the thread needs of `items` (their ids are moved into the table as they are
  // written); `effects` and `texts` are read in place and must outlive this. Nothing is handed
  // when the writer is not in use.
  void prepare(std::span<const Record> items, std::span<const kova::WalText> effects,
               std::span<const std::string_view> texts) {
    if (store_.text_index_ == nullptr || store_.text_writer_lost_) return;
    size_t id_bytes = 0;
    for (const Record& item : items) id_bytes += item.id.size();
    id_chars_.reserve(id_bytes);
    id_ends_.reserve(items.size());
    for (const Record& item : items) {
      id_chars_.append(item.id);
      id_ends_.push_back(id_chars_.size());
    }
    effects_ = effects;
    texts_ = texts;
    prepared_ = true;
  }
  // Starts handing the changes in batch order; a thread that cannot be had leaves them to
  // after the batch.
  void start() {
    if (!prepared_) return;
    try {
      thread_ = std::thread([this] { hand_all(); });
    } catch (const std::system_error&) {
    }
  }
  bool started() const { return thread_.joinable(); }
  // The batch is kept: waits for the thread and returns the writer's refusal, if any (the
  // changes from the refused one on were not handed).
  std::optional<CoreError> join_kept() {
    kept_ = true;
    thread_.join();
    return std::move(refusal_);
  }

 private:
  void hand_all() {
    try {
      size_t begin = 0;
      for (size_t i = 0; i < id_ends_.size(); ++i) {
        const std::string_view id(id_chars_.data() + begin, id_ends_[i] - begin);
        begin = id_ends_[i];
        auto handed = store_.hand_text_to_writer(id, effects_[i], texts_[i]);
        if (!handed.has_value()) {
          refusal_ = std::move(handed).error();
          return;
        }
      }
    } catch (const std::bad_alloc&) {
      refusal_ = CoreError(std::string(msg::kOutOfMemoryQueueingTexts));
    } catch (const std::exception& e) {
      refusal_ = CoreError(e.what());
    }
  }

  VectorStore& store_;
  std::string id_chars_;
  std::vector<size_t> id_ends_;  // of each item's id in id_chars_
  std::span<const kova::WalText> effects_;
  std::span<const std::string_view> texts_;
  bool prepared_ = false;
  bool kept_ = false;
  std::optional<CoreError> refusal_;  // written by the thread, read after join
  std::thread thread_;
};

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

  // The journal entry of the text change is made before the write changes anything: once the
  // write is kept, noting it may not fail.
  const std::string_view note_id = id;
  std::vector<TextChange> note =
      prepare_text_notes(std::span(&note_id, 1), std::span(&logged, 1), std::span(&text, 1));
  WriteUndo undo(*this);
  Result<uint32_t, CoreError> outcome = undo.run([&]() -> Result<uint32_t, CoreError> {
    // The log takes the write first: a write it refuses has changed nothing else.
    if (storage_ != nullptr) {
      KOVA_TRY(log_record(id, vector, metadata_text, logged));
      KOVA_TRY(hand_log_to_os());
    }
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
      undo.made_index();
    }
    undo.record_index();
    if (old_slot.has_value()) undo.replaces(*old_slot);
    fault_point();
    KOVA_ASSIGN_OR_RETURN(uint32_t written, record_store_.upsert(std::move(id), std::move(vector),
                                                                 std::move(metadata)));
    KOVA_TRY(index_vector(written, old_slot));
    if (old_slot.has_value()) undo.unindex(*old_slot);
    undo.index(written);
    return written;
  });
  if (!outcome.has_value()) return unexpected(std::move(outcome).error());
  const uint32_t slot = *outcome;
  const std::string_view written_id = record_store_.id_at(slot);
  queue_written_texts(std::span(&written_id, 1), std::span(&logged, 1), std::span(&text, 1), note);
  drop_dead_nodes_when_due();
  return slot;
}

Result<void, CoreError> VectorStore::log_record(std::string_view id, std::span<const float> vector,
                                                std::string_view metadata_text,
                                                const kova::WalText& text) {
  KOVA_TRY(storage_->wal_append_insert(
      id, vector,
      ByteSpan(reinterpret_cast<const uint8_t*>(metadata_text.data()), metadata_text.size()),
      text));
  // A text index that failed to open takes this text change at the next opening that has it;
  // till then only the log holds the change, and checkpoints keep it there.
  if (text_open_error_.has_value() && text.effect != kova::WalTextEffect::kKept) {
    log_keeps_texts_ = true;
  }
  return {};
}

void VectorStore::queue_written_texts(std::span<const std::string_view> ids,
                                      std::span<const kova::WalText> effects,
                                      std::span<const std::string_view> texts,
                                      std::span<TextChange> notes) {
  if (text_index_ == nullptr) return;
  for (size_t i = 0; i < ids.size(); ++i) {
    queue_kept_text(ids[i], effects[i], texts[i], notes.empty() ? nullptr : &notes[i]);
  }
  commit_text_journal_when_full();
}

void VectorStore::queue_kept_text(std::string_view id, const kova::WalText& effect,
                                  std::string_view text, TextChange* note) {
  if (effect.effect == kova::WalTextEffect::kKept) return;
  if (!text_writer_lost_) {
    try {
      auto handed = hand_text_to_writer(id, effect, text);
      if (!handed.has_value()) give_up_text_writer(std::move(handed).error());
    } catch (const std::exception& e) {
      give_up_text_writer_after(e);
    }
  }
  // Handed or not, the change is noted for the next commit, which queues it again once the
  // writer is given up (in memory from the text journal; on disk the log holds it already).
  note_text_change(effect, note);
}

void VectorStore::give_up_text_writer(CoreError error) {
  // The writer may have dropped what it had queued, this change included: the next commit
  // replaces it and queues every uncommitted change again, as after a failed commit.
  text_writer_lost_ = true;
  text_changed_ = true;
  if (!text_error_.has_value()) text_error_ = std::move(error);
}

void VectorStore::give_up_text_writer_after(const std::exception& e) {
  text_writer_lost_ = true;
  text_changed_ = true;
  // Keeping the message may fail in turn on an exhausted heap; the writer is given up either
  // way.
  try {
    give_up_text_writer(dynamic_cast<const std::bad_alloc*>(&e) != nullptr
                            ? CoreError(std::string(msg::kOutOfMemoryQueueingTexts))
                            : CoreError(e.what()));
  } catch (const std::bad_alloc&) {
  }
}

Result<void, CoreError> VectorStore::write_copies(const RecordStore& source,
                                                  std::span<const uint32_t> slots, size_t id_bytes,
                                                  FunctionRef<Result<void, CoreError>()> log) {
  if (slots.empty()) return {};
  WriteUndo undo(*this);
  return undo.run([&]() -> Result<void, CoreError> {
    if (storage_ != nullptr) KOVA_TRY(log());
    record_store_.reserve(slots.size(), dimensions(), id_bytes);
    for (const uint32_t source_slot : slots) {
      const RecordRef record = source.record_at(source_slot);
      fault_point();
      std::unique_ptr<nlohmann::json> meta =
          record->metadata ? std::make_unique<nlohmann::json>(*record->metadata) : nullptr;
      KOVA_ASSIGN_OR_RETURN(
          uint32_t slot,
          record_store_.upsert(std::string(record->id),
                               std::vector<float>(record->vector.begin(), record->vector.end()),
                               std::move(meta)));
      // Merged records are visible to filters answered by the metadata index too.
      undo.index(slot);
    }
    return {};
  });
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
  std::vector<std::string_view> text_views;
  if (text_index_ != nullptr || text_open_error_.has_value()) {
    absl::flat_hash_set<std::string_view> written;
    text_views.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const bool earlier = !written.insert(items[i].id).second;
      const std::optional<std::string>* text = text_at(i);
      if (text != nullptr) text_views[i] = **text;
      KOVA_ASSIGN_OR_RETURN(
          logged[i],
          text_effect(text != nullptr ? TextWrite::kReplace : TextWrite::kDropOnReplace,
                      live_before[i] || earlier, text_views[i], items[i].metadata.get()));
    }
  }

  out.reserve(items.size());
  // What queueing the texts needs is allocated first: once the batch is kept, nothing may fail.
  std::vector<uint32_t> slot_of_item(text_index_ != nullptr ? items.size() : 0);
  std::vector<std::string_view> ids(slot_of_item.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = items[i].id;
  std::vector<TextChange> notes = prepare_text_notes(ids, logged, text_views);
  // A batch that builds in parallel hands its texts to the writer beside the build.
  TextHandOff hand_off(*this);
  if (!texts.empty() && fresh.size() >= VectorIndex::kParallelInsertRecords) {
    hand_off.prepare(items, logged, text_views);
  }
  const bool had_index = has_vector_index();
  WriteUndo undo(*this);
  Result<void, CoreError> outcome = undo.run([&]() -> Result<void, CoreError> {
    // The log takes the whole batch first, in the order the records are written below: a batch
    // it refuses has changed nothing else. A batch that links many new records syncs it while
    // they are linked, and is kept only once that succeeded.
    std::optional<LogSync> sync;
    if (storage_ != nullptr) {
      KOVA_TRY(storage_->wal_begin_batch(items.size()));
      for (auto& [item, old_slot] : replacements) {
        KOVA_TRY(log_record(item->id, item->vector, text_of(item), logged[index_of(item)]));
      }
      for (Record* item : fresh) {
        KOVA_TRY(log_record(item->id, item->vector, text_of(item), logged[index_of(item)]));
      }
      if (fresh.size() >= VectorIndex::kParallelInsertRecords) {
        KOVA_TRY(storage_->commit_log(kova::LoggedChange::kSingleWrite));
        sync.emplace(*storage_);
        sync->start();
      } else {
        KOVA_TRY(storage_->commit_log(kova::LoggedChange::kBatch));
      }
    }
    hand_off.start();
    // Readers are let in only once the log entries are synced, so that none sees a record the
    // log may still lose. While the sync runs, the replacements go on without letting them in
    // (they get in at the next point after it); the new records' first piece waits for it.
    auto let_readers_in = [&](bool may_wait) -> Result<void, CoreError> {
      if (!between_records) return {};
      if (sync.has_value()) {
        if (!may_wait && !sync->done()) return {};
        KOVA_TRY(sync->wait());
        sync.reset();
      }
      between_records();
      return {};
    };
    undo.record_index();
    undo.expect_replaced(replacements.size());
    for (auto& [item, old_slot] : replacements) {
      undo.replaces(old_slot);
      fault_point();
      KOVA_ASSIGN_OR_RETURN(uint32_t slot,
                            record_store_.upsert(std::move(item->id), std::move(item->vector),
                                                 std::move(item->metadata)));
      KOVA_TRY(index_vector(slot, old_slot));
      undo.unindex(old_slot);
      undo.index(slot);
      out.push_back(slot);
      KOVA_TRY(let_readers_in(false));
    }
    if (!fresh.empty()) {
      KOVA_TRY(has_vector_index() ? write_new_records(
                                        fresh, [&] { return let_readers_in(true); }, out, undo)
                                  : write_new_records_parallel(fresh, out, undo));
    }
    if (sync.has_value()) KOVA_TRY(sync->wait());
    return {};
  });
  if (!outcome.has_value()) return unexpected(std::move(outcome).error());
  if (!had_index && has_vector_index() && quantization_ && storage_ != nullptr) {
    storage_->put_quantization_mode();
  }

  // The texts last, in batch order: the slots in `out` are in write order (replacements,
  // then new records), and each item's id now lies in the table at its slot.
  if (text_index_ != nullptr) {
    size_t at = 0;
    for (auto& [item, old_slot] : replacements) slot_of_item[index_of(item)] = out[at++];
    for (Record* item : fresh) slot_of_item[index_of(item)] = out[at++];
    for (size_t i = 0; i < items.size(); ++i) ids[i] = record_store_.id_at(slot_of_item[i]);
    if (hand_off.started()) {
      std::optional<CoreError> refused = hand_off.join_kept();
      if (refused.has_value()) give_up_text_writer(std::move(*refused));
      // Noted as queue_kept_text notes a change the writer has taken. The journal's bound is
      // applied once all are noted: a commit that replaces the writer would leave out every
      // change noted after it.
      for (size_t i = 0; i < items.size(); ++i) {
        note_text_change(logged[i], notes.empty() ? nullptr : &notes[i]);
      }
      commit_text_journal_when_full();
    } else {
      queue_written_texts(ids, logged, text_views, notes);
    }
  }
  const size_t vector_bytes = items.size() * record_store_.dimensions() * sizeof(float);
  release_written_batch(std::move(items), vector_bytes);
  drop_dead_nodes_when_due();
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
                                                    std::vector<uint32_t>& out, WriteUndo& undo) {
  for (Record* item : fresh) {
    fault_point();
    KOVA_ASSIGN_OR_RETURN(uint32_t slot,
                          record_store_.upsert(std::move(item->id), std::move(item->vector),
                                               std::move(item->metadata)));
    out.push_back(slot);
    undo.index(slot);
  }
  return {};
}

Result<void, CoreError> VectorStore::write_new_records(
    std::span<Record* const> fresh, FunctionRef<Result<void, CoreError>()> between_records,
    std::vector<uint32_t>& out, WriteUndo& undo) {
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
    KOVA_TRY(append_records(fresh.subspan(at, std::min(step, fresh.size() - at)), out, undo));
    KOVA_TRY(index_->insert_batch(record_store_, std::span<const uint32_t>(out).subspan(first)));
    KOVA_TRY(between_records());
  }
  return {};
}

Result<void, CoreError> VectorStore::write_new_records_parallel(std::span<Record* const> fresh,
                                                                std::vector<uint32_t>& out,
                                                                WriteUndo& undo) {
  record_store_.set_dimensions(static_cast<uint32_t>(fresh.front()->vector.size()));
  reserve_records(fresh);
  KOVA_TRY(append_records(fresh, out, undo));
  // The build takes every live record: the new ones and any the store held without an index.
  auto manager = build_segments_from_live();
  if (!manager.has_value()) return unexpected(segment_build_failed(manager.error()));
  index_ = std::move(manager).value();
  undo.made_index();
  return {};
}

}  // namespace kovadb::store
