// Persistence of VectorStore: flush (a checkpoint of the data file), and opening a persistent
// store from its data file and log.
#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/common/release_memory.h"
#include "src/kova/file.h"
#include "src/kova/paths.h"
#include "src/kova/stored_json.h"
#include "src/text/text_index.h"
#include "src/vector/hnsw/index/pool.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/graph_index.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

// The writer budget of a text index opened with a reopened store, in MB.
constexpr uint64_t kReopenedTextBufferMb = 50;

uint32_t saturate_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

kova::FileSystem& file_system_or_posix(kova::FileSystem* fs) {
  return fs != nullptr ? *fs : kova::posix_file_system();
}

// A new data file is made only while the text-index directory is missing or empty. An index
// there belongs to an earlier database at this path whose data file and log are gone; opening
// it would bring back every text that database ever held, deleted records included.
Result<void, CoreError> refuse_stale_text_index(const std::string& path) {
  const std::string directory = kova::database_paths(path).text_index;
  // What cannot be examined is not opened either (see the probe in open()).
  if (!text::TextIndex::directory_holds_files(directory)) return {};
  return unexpected(CoreError(stale_text_index_message(path, directory)));
}

// The vectors of the stored graph's nodes by slot, when they can stand for the stored vector
// items: the graph holds full-precision vectors of the table's dimension, one node per stored
// slot, and every stored item is a whole vector. The nodes were written from those vectors.
struct GraphVectors {
  const GraphIndex& graph;
  std::vector<uint32_t> node_of_slot;
};

std::optional<GraphVectors> vectors_in_graph(const GraphIndex* graph, const kova::KovaFile& storage,
                                             const kova::KovaSnapshot& snap) {
  if (graph == nullptr || storage.dimensions() == 0 || graph->dimensions() != storage.dimensions())
    return std::nullopt;
  for (const kova::NodeLocation& loc : storage.manifest().node_locations) {
    if (loc.kind == kova::NodeKind::kVector && loc.length < uint64_t{4} * storage.dimensions())
      return std::nullopt;
  }
  std::optional<std::vector<uint32_t>> nodes = graph->node_of_each_slot(snap.stored_vectors.size());
  if (!nodes.has_value()) return std::nullopt;
  return GraphVectors{*graph, std::move(*nodes)};
}

// The record table stored by the last checkpoint: deleted slots and slots without a vector
// are empty; every other slot gets its stored id (or a placeholder) and metadata. With
// `from_graph` the vectors are read from the graph's nodes (snap.vectors was not filled).
RecordStore table_from_snapshot(kova::KovaSnapshot& snap, const GraphVectors* from_graph) {
  const std::map<uint32_t, std::string> ids = kova::KovaFile::slot_to_id_map(snap.id_to_slot);
  SlotSet deleted = SlotSet::from_values(snap.deleted);
  const size_t slots = snap.stored_vectors.size();
  std::vector<std::optional<Record>> records(slots);
  for (size_t i = 0; i < slots; ++i) {
    const auto slot = static_cast<uint32_t>(i);
    const bool stored =
        from_graph != nullptr ? snap.stored_vectors[i] : snap.vectors[i].has_value();
    if (!stored || deleted.contains(slot)) continue;
    auto id = ids.find(slot);
    std::unique_ptr<nlohmann::json> meta;
    if (auto m = snap.metadata.find(slot); m != snap.metadata.end())
      meta = std::make_unique<nlohmann::json>(std::move(m->second));
    std::vector<float> vector;
    if (from_graph == nullptr) vector = std::move(*snap.vectors[i]);
    records[i].emplace(id != ids.end() ? id->second : RecordStore::placeholder_id(slot),
                       std::move(vector), std::move(meta));
  }
  if (from_graph == nullptr)
    return RecordStore::from_snapshot(std::move(records), std::move(deleted), snap.dimensions);
  return RecordStore::from_snapshot(
      std::move(records), std::move(deleted), snap.dimensions, [from_graph](uint32_t slot) {
        return from_graph->graph.node_vector(from_graph->node_of_slot[slot]);
      });
}

// The metadata of a logged insert; none when absent or undecodable.
std::unique_ptr<nlohmann::json> logged_metadata(const kova::WalInsert& insert) {
  if (!insert.metadata) return nullptr;
  std::optional<nlohmann::json> parsed = kova::parse_stored_json(std::string_view(
      reinterpret_cast<const char*>(insert.metadata->data()), insert.metadata->size()));
  if (!parsed.has_value()) return nullptr;
  return std::make_unique<nlohmann::json>(std::move(*parsed));
}

// What a logged insert did to its id's text, from what its entry recorded: the text it was
// written with, or the drop of the id's documents (a replacement written without a text).
// Nothing when it left the text as it was. An entry from before texts were recorded stands
// for the string under "text" of its metadata object, if any.
std::optional<TextChange> logged_text(const kova::WalInsert& insert, const nlohmann::json* meta) {
  const std::string* copy = text_of(meta);
  switch (insert.text_effect) {
    case kova::WalTextEffect::kKept:
      return std::nullopt;
    case kova::WalTextEffect::kDropped:
      return TextChange{.id = insert.id, .text = std::nullopt};
    case kova::WalTextEffect::kCarried:
      return TextChange{.id = insert.id, .text = insert.text};
    case kova::WalTextEffect::kTerms:
      return TextChange{.id = insert.id, .text = insert.text, .terms = true};
    case kova::WalTextEffect::kFromMetadata:
      // Written only with that copy; metadata that no longer decodes leaves the id textless.
      return TextChange{.id = insert.id,
                        .text = copy != nullptr ? std::optional<std::string>(*copy) : std::nullopt};
    case kova::WalTextEffect::kUnrecorded:
      if (copy == nullptr) return std::nullopt;
      return TextChange{.id = insert.id, .text = *copy};
  }
  return std::nullopt;
}

// Queues the text changes in order: a deletion of the id's documents, then the text when
// there is one (the text of an id too long for the index is left out). Returns whether
// anything was queued.
Result<bool, CoreError> requeue_texts(text::TextIndex& index, std::span<const TextChange> changes) {
  bool queued = false;
  for (const TextChange& c : changes) {
    if (c.text.has_value() && c.id.size() > kMaxTextIdBytes) continue;
    index.delete_document(c.id);
    queued = true;
    if (c.text.has_value()) {
      KOVA_TRY(c.terms ? index.add_tokens(c.id, *c.text) : index.add_document(c.id, *c.text));
    }
  }
  return queued;
}

// The text changes of the log entries, in log order: every insert's, and a deletion for every
// delete entry (of an id that may hold no document: deleting it again changes nothing).
std::vector<TextChange> logged_texts(std::span<const kova::WalEntry> entries) {
  std::vector<TextChange> out;
  for (const kova::WalEntry& e : entries) {
    if (e.type == kova::WalEntryType::kInsertNode) {
      auto ins = kova::parse_wal_insert(e.payload);
      if (!ins.has_value()) continue;
      const std::unique_ptr<nlohmann::json> meta = logged_metadata(*ins);
      if (std::optional<TextChange> change = logged_text(*ins, meta.get())) {
        out.push_back(std::move(*change));
      }
    } else if (e.type == kova::WalEntryType::kDeleteNode) {
      auto id = kova::parse_wal_delete(e.payload);
      if (id.has_value()) out.push_back(TextChange{.id = std::move(*id), .text = std::nullopt});
    }
  }
  return out;
}

// Applies the log entries written after the last checkpoint (the log reader has dropped those
// that fail their CRC) to the table. Entries that do not decode are skipped (metadata that does
// not decode leaves the record without metadata); an insert of the wrong dimension fails the
// opening.
// Returns whether an insert was applied. With `texts`, every applied entry that changed a
// text is noted there in log order (logged_text() says how), a deletion of a live id as a
// deletion.
Result<bool, CoreError> replay(std::vector<kova::WalEntry> entries, RecordStore& table,
                               std::vector<TextChange>* texts) {
  bool inserted = false;
  for (const kova::WalEntry& e : entries) {
    if (e.type == kova::WalEntryType::kInsertNode) {
      auto ins = kova::parse_wal_insert(e.payload);
      if (!ins.has_value()) continue;
      std::unique_ptr<nlohmann::json> meta = logged_metadata(*ins);
      if (table.dimensions() == 0 && !ins->vector.empty())
        table.set_dimensions(static_cast<uint32_t>(ins->vector.size()));
      if (texts != nullptr) {
        std::optional<TextChange> noted = logged_text(*ins, meta.get());
        // Noted only once the insert is applied: a failed one ends the opening anyway.
        KOVA_TRY(table.upsert(std::move(ins->id), std::move(ins->vector), std::move(meta)));
        if (noted.has_value()) texts->push_back(std::move(*noted));
      } else {
        KOVA_TRY(table.upsert(std::move(ins->id), std::move(ins->vector), std::move(meta)));
      }
      inserted = true;
    } else if (e.type == kova::WalEntryType::kDeleteNode) {
      auto id = kova::parse_wal_delete(e.payload);
      if (!id.has_value()) continue;
      const bool removed = table.remove(*id).has_value();
      if (removed && texts != nullptr) {
        texts->push_back(TextChange{.id = std::move(*id), .text = std::nullopt});
      }
    }
  }
  return inserted;
}

// The record table as a checkpoint reads it, with the serialised graph and the metadata index.
// Borrows all three for the checkpoint's duration.
class RecordTableSource final : public kova::CheckpointSource {
 public:
  RecordTableSource(const RecordStore& table, const std::optional<BlobParts>& graph,
                    const kova::MetadataIndex& index)
      : table_(table), graph_(graph), index_(index) {}

  size_t slot_count() const override { return table_.slot_count(); }
  std::optional<std::span<const float>> vector(uint32_t slot) const override {
    RecordRef record = table_.record_at(slot);
    if (record == nullptr) return std::nullopt;
    return std::span<const float>(record->vector);
  }
  const SlotSet& deleted() const override { return table_.deleted(); }
  void for_each_id(const std::function<void(std::string_view, uint32_t)>& fn) const override {
    for (RecordStore::LiveEntry e : table_.iter_live()) fn(e.record.id, e.slot);
  }
  void for_each_metadata(
      const std::function<void(uint32_t, const nlohmann::json&)>& fn) const override {
    // The metadata of deleted slots is not stored.
    for (RecordStore::LiveEntry e : table_.iter_live())
      if (e.record.metadata) fn(e.slot, *e.record.metadata);
  }
  // A few calls run on the calling thread: waking the pool costs more than they do.
  void parallel_for(size_t n, const std::function<void(size_t)>& fn) const override {
    if (n < kParallelCalls) {
      for (size_t i = 0; i < n; ++i) fn(i);
      return;
    }
    hnsw::for_each_index(0, n, [&fn](size_t i) {
      fn(i);
      return true;
    });
  }
  const BlobParts* graph() const override { return graph_ ? &*graph_ : nullptr; }
  // An index that cannot be written is left out; opening then rebuilds it.
  bool write_metadata_index(const std::function<void(ByteSpan)>& out) const override {
    return index_.write_to(out, TableMetadata{table_}).has_value();
  }
  std::optional<uint64_t> metadata_index_size() const override {
    auto size = index_.byte_size(TableMetadata{table_});
    if (!size.has_value()) return std::nullopt;
    return *size;
  }

 private:
  static constexpr size_t kParallelCalls = 1024;
  const RecordStore& table_;
  const std::optional<BlobParts>& graph_;
  const kova::MetadataIndex& index_;
};

kova::MetadataIndex index_live_metadata(const RecordStore& table) {
  kova::MetadataIndex index;
  for (RecordStore::LiveEntry e : table.iter_live()) {
    if (e.record.metadata) index.index_json(e.slot, *e.record.metadata, TableMetadata{table});
  }
  return index;
}

}  // namespace

void VectorStore::note_stored_manifest() {
  const kova::KovaManifest& stored = storage_->manifest();
  stored_vector_slots_ = static_cast<size_t>(
      std::count_if(stored.node_locations.begin(), stored.node_locations.end(),
                    [](const kova::NodeLocation& l) { return l.kind == kova::NodeKind::kVector; }));
  stored_graph_ =
      std::any_of(stored.node_locations.begin(), stored.node_locations.end(),
                  [](const kova::NodeLocation& l) { return l.kind == kova::NodeKind::kGraph; });
}

bool VectorStore::changed_since_checkpoint() const {
  const kova::KovaFile& file = *storage_;
  if (file.has_changes_since_checkpoint()) return true;
  // Every change of the records passes through the log, which the file tracks; a change made
  // without it (a failed log write, a rebuilt table) still shows in these figures. Those of
  // the manifest were taken when it was last replaced, so that the test costs the same at any
  // size.
  // A graph built at opening (the file held segments only) is worth storing: the next opening
  // then loads it instead of building it again.
  return (index_ != nullptr && index_->always_stored() && !stored_graph_) ||
         stored_vector_slots_ != record_store_.slot_count() ||
         file.manifest().deleted.cardinality() != record_store_.deleted().cardinality() ||
         file.stored_id_count() != record_store_.id_count();
}

Result<void, CoreError> VectorStore::flush() {
  const bool writes = text_changed_ || (storage_ != nullptr && changed_since_checkpoint());
  if (storage_ != nullptr && text_index_ != nullptr && text_changed_) {
    KOVA_TRY(flush_beside_text_commit());
  } else {
    KOVA_TRY(commit_texts_for_checkpoint());
    KOVA_TRY(checkpoint());
  }
  // The text commit frees the indexing buffers of the text writer's threads and the
  // checkpoint its serialised pieces; the C library keeps such pages in the freeing threads'
  // heap arenas, where a store at rest never reuses them. The walk costs well under a
  // millisecond beside the commit's and checkpoint's syncs.
  if (writes) release_free_heap();
  return {};
}

Result<void, CoreError> VectorStore::commit_texts_for_checkpoint() {
  // The checkpoint empties the log, and opening queues texts again only from the log: so the
  // text index is committed first, and a failed commit keeps the log whole. A crash between
  // the two replays entries whose texts are already committed; their replay deletes each id's
  // document before adding it again, so nothing is doubled.
  if (text_index_ == nullptr) return {};
  return commit_text_index();
}

Result<void, CoreError> VectorStore::flush_beside_text_commit() {
  KOVA_TRY(prepare_text_commit());
  // The engine's commit touches only the text index, which nothing else uses meanwhile.
  Result<void, CoreError> engine_result;
  std::exception_ptr engine_threw;
  auto commit = [&] {
    try {
      engine_result = text_index_->commit();
    } catch (...) {
      engine_threw = std::current_exception();
    }
  };
  // Without a thread to be had, the commit runs here first, as before any checkpoint.
  std::thread committer;
  try {
    committer = std::thread(commit);
  } catch (const std::system_error&) {
    commit();
  }
  std::optional<Result<void, CoreError>> text_result;
  bool joined = false;
  auto join = [&] {
    if (joined) return;
    if (committer.joinable()) committer.join();
    joined = true;
    if (!engine_threw) text_result = finish_text_commit(std::move(engine_result));
  };
  Result<void, CoreError> checkpointed;
  try {
    checkpointed = checkpoint([&] {
      join();
      return text_result.has_value() && text_result->has_value();
    });
  } catch (...) {
    join();
    throw;
  }
  join();
  if (engine_threw) std::rethrow_exception(engine_threw);
  // A failed text commit is the flush's error, as when it came first.
  KOVA_TRY(std::move(*text_result));
  return checkpointed;
}

Result<void, CoreError> VectorStore::requeue_uncommitted_texts() {
  KOVA_TRY(text_index_->replace_writer());
  if (storage_ == nullptr) {
    KOVA_TRY(requeue_texts(*text_index_, text_journal_));
    return {};
  }
  // Everything since the last checkpoint, which came after a successful commit: texts that
  // commits after it already hold are replaced by themselves.
  KOVA_ASSIGN_OR_RETURN(std::vector<kova::WalEntry> entries, storage_->pending_wal_entries());
  KOVA_TRY(requeue_texts(*text_index_, logged_texts(entries)));
  return {};
}

Result<void, CoreError> VectorStore::checkpoint(const std::function<bool()>& may_commit) {
  if (storage_ == nullptr) return {};
  kova::KovaFile& file = *storage_;
  if (record_store_.dimensions() != 0) file.set_dimensions(record_store_.dimensions());
  file.set_hnsw_params(saturate_u32(m_), saturate_u32(ef_construction_), saturate_u32(ef_search_));
  file.set_metric(static_cast<uint8_t>(metric_));
  if (!changed_since_checkpoint()) return {};
  // The log holds texts that no text index can take now; they stay in it for an opening with
  // a sound text index. The records are durable in the log too.
  if (log_keeps_texts_) {
    KOVA_TRY(storage_->commit_log(kova::LoggedChange::kBatch));
    return {};
  }

  // Segments are stored as the single graph, so that the next opening builds none.
  KOVA_TRY(merge_segments_into_graph());
  // The checkpoint reads the record table and the metadata index in place, and the graph's node
  // block where it lies; only the rest of the graph is serialised first.
  KOVA_ASSIGN_OR_RETURN(std::optional<BlobParts> graph, serialized_graph());
  KOVA_TRY(file.checkpoint(RecordTableSource(record_store_, graph, metadata_index_), may_commit));
  note_stored_manifest();
  return {};
}

Result<VectorStore, CoreError> VectorStore::open(const std::string& path, kova::FileSystem* fs,
                                                 const text::DirectoryWrapper& text_directory) {
  kova::FileSystem& files = file_system_or_posix(fs);
  const bool exists = kova::KovaFile::data_file_exists(path, files);
  if (!exists) KOVA_TRY(refuse_stale_text_index(path));
  // Noted before the creation makes the log.
  std::optional<kova::CreatedFiles> created;
  if (!exists) created.emplace(files, path);
  auto opened = exists ? kova::KovaFile::open(path, files) : kova::KovaFile::create(path, 0, files);
  if (!opened.has_value()) {
    if (created.has_value()) created->keep();  // the creation took back what it made
    return unexpected(CoreError(std::move(opened).error()));
  }
  auto storage = std::make_unique<kova::KovaFile>(std::move(opened).value());
  // A new store that does not open takes its files away again, while it still holds the
  // lock (this goes before `storage` does): a refused call makes no store (for the module,
  // no collection).
  std::optional<kova::CreatedFiles> undo_creation = std::move(created);

  // The stored graph is decoded where the file maps it, on a thread of its own while the
  // snapshot parses the ids and metadata (the decoding reads only the graph's bytes). Its
  // nodes hold the vectors too, so that the vector items are read only when they do not fit
  // the table.
  std::unique_ptr<GraphIndex> graph;
  std::exception_ptr failed;  // what the decoding thread threw (an allocation failure)
  std::optional<std::thread> decoding;
  if (std::optional<ByteSpan> blob = storage->stored_graph()) {
    decoding.emplace([&graph, &failed, bytes = *blob] {
      try {
        graph = GraphIndex::load(bytes);
      } catch (...) {
        failed = std::current_exception();
      }
    });
  }
  Result<kova::KovaSnapshot, IoError> taken = storage->take_persisted_snapshot(false);
  if (decoding.has_value()) decoding->join();
  if (failed) std::rethrow_exception(failed);
  KOVA_ASSIGN_OR_RETURN(kova::KovaSnapshot snap, std::move(taken));
  const std::optional<GraphVectors> graph_vectors = vectors_in_graph(graph.get(), *storage, snap);
  if (!graph_vectors.has_value()) KOVA_TRY(storage->read_persisted_vectors(snap));
  const bool quantized = storage->quantized();

  VectorStore store;
  store.path_ = path;
  store.text_directory_ = text_directory;
  // A text index exists when its directory does; the replay then notes what it did to texts.
  // One made aside by a call refused before its rename into place is none (the store's lock
  // keeps any other call from making one now).
  const bool has_text_index = text::TextIndex::directory_exists(store.text_index_directory());
  (void)store.text_files().remove_tree(store.pending_text_index_directory());
  std::vector<TextChange> replayed_texts;
  store.record_store_ = table_from_snapshot(snap, graph_vectors ? &*graph_vectors : nullptr);
  // The parsed ids and metadata are in the table now. Their map nodes (two per record) are
  // freed here, where the rest of the opening reuses or consolidates them: freed at the end,
  // they would be left for the first search after the opening to sort through.
  snap.id_to_slot = {};
  snap.metadata = {};
  snap.vectors = {};
  KOVA_ASSIGN_OR_RETURN(std::vector<kova::WalEntry> pending, storage->pending_wal_entries());
  KOVA_ASSIGN_OR_RETURN(
      const bool replayed_insert,
      replay(std::move(pending), store.record_store_, has_text_index ? &replayed_texts : nullptr));

  store.m_ = std::max<uint64_t>(storage->hnsw_m(), kDefaultM);
  store.ef_construction_ =
      std::max<uint64_t>(storage->hnsw_ef_construction(), kDefaultEfConstruction);
  store.ef_search_ = std::max<uint64_t>(storage->hnsw_ef_search(), kDefaultEfSearch);
  store.metric_ = static_cast<distance::DistanceMetric>(storage->metric());
  store.quantization_ = quantized;
  store.oversample_ = 3.0f;
  KOVA_TRY(store.load_or_rebuild_graph(std::move(graph)));

  // A reopened store opens its text index with the default budget, whatever it was made with.
  // A text index that does not open (a damaged file) leaves the records usable.
  if (has_text_index) {
    const std::string directory = store.text_index_directory();
    Result<text::TextIndex, CoreError> text_opened =
        text::TextIndex::open_with_config(directory, kReopenedTextBufferMb, text_directory);
    if (!text_opened.has_value()) {
      // Only damage needs the directory moved away; after another failure (too many open
      // files, say) the index opens again once its cause is gone.
      const std::string& reason = text_opened.error().message();
      store.text_open_error_ = CoreError(text::TextIndex::is_damage(text_opened.error())
                                             ? unusable_text_index_message(reason, directory)
                                             : unopened_text_index_message(reason, directory));
      store.log_keeps_texts_ = !replayed_texts.empty();
    } else {
      store.adopt_text_index(std::move(text_opened).value(), kReopenedTextBufferMb);
      // A failed queueing (a full disk kills the writer) does not keep the records from
      // opening either: the log keeps those texts, and the next commit queues them again on
      // a new writer. Searches read the last commit meanwhile.
      Result<bool, CoreError> requeued = requeue_texts(*store.text_index_, replayed_texts);
      store.text_changed_ = !requeued.has_value() || *requeued;
      if (!requeued.has_value()) {
        store.text_writer_lost_ = true;
        store.text_error_ = std::move(requeued).error();
        store.text_failed_at_ = store.now();
      }
    }
  }

  // The stored index is used only when the log added no record; else every live record is
  // indexed again, the replayed ones included.
  std::optional<kova::MetadataIndex> index;
  if (snap.metadata_index_bytes && !replayed_insert) {
    auto loaded = kova::MetadataIndex::from_bytes(*snap.metadata_index_bytes);
    if (loaded.has_value()) index = std::move(loaded).value();
  }
  store.metadata_index_ = index ? std::move(*index) : index_live_metadata(store.record_store_);

  store.storage_ = std::move(storage);
  store.note_stored_manifest();
  if (undo_creation.has_value()) undo_creation->keep();
  // Decoding the graph and parsing the snapshot leave their scratch as free heap on the
  // threads that did it.
  release_free_heap();
  return store;
}

Result<VectorStore, CoreError> VectorStore::open_with_dimensions(const std::string& path,
                                                                 uint64_t dimensions,
                                                                 kova::FileSystem* fs) {
  KOVA_ASSIGN_OR_RETURN(VectorStore store, open(path, fs));
  store.fix_opened_dimension(dimensions);
  return store;
}

Result<VectorStore, CoreError> VectorStore::open_with_options(const std::string& path,
                                                              const VectorStoreOptions& options,
                                                              kova::FileSystem* fs) {
  kova::FileSystem& files = file_system_or_posix(fs);
  const std::string kova_path = kova::KovaFile::compute_kova_path(path);
  if ((files.exists(path) && path != kova_path) || kova::KovaFile::data_file_exists(path, files)) {
    KOVA_ASSIGN_OR_RETURN(VectorStore store, open(path, fs));
    store.fix_opened_dimension(options.dimensions);
    if (options.ef_search.has_value()) store.set_ef_search(*options.ef_search);
    return store;
  }

  // A new store. Its header carries the settings, so that they hold even if the process ends
  // before the first checkpoint.
  kova::KovaHeader header;
  header.dimensions = static_cast<uint32_t>(options.dimensions);
  header.metric = static_cast<uint8_t>(options.metric.value_or(distance::DistanceMetric::kL2));
  header.hnsw_m = saturate_u32(options.m.value_or(kDefaultM));
  header.hnsw_ef_construction =
      saturate_u32(options.ef_construction.value_or(kDefaultEfConstruction));
  header.hnsw_ef_search = saturate_u32(options.ef_search.value_or(kDefaultEfSearch));
  if (options.quantization) header.quantization_mode = kova::kQuantizationScalar8;
  KOVA_TRY(refuse_stale_text_index(path));

  VectorStoreOptions in_memory = options;
  in_memory.text_search.reset();
  KOVA_ASSIGN_OR_RETURN(VectorStore store, in_memory.build());
  // A refused call makes no store: the files made from here on are taken away again unless
  // the store is returned, while the store still holds the lock (this goes before it does).
  kova::CreatedFiles created(files, path);
  auto made = kova::KovaFile::create(path, header, files);
  if (!made.has_value()) {
    created.keep();  // the creation took back what it made
    return unexpected(CoreError(std::move(made).error()));
  }
  store.storage_ = std::make_unique<kova::KovaFile>(std::move(made).value());
  if (options.dimensions != 0)
    store.storage_->put_config(static_cast<uint32_t>(options.dimensions));
  if (options.quantization) store.storage_->put_quantization_mode();
  store.note_stored_manifest();
  store.path_ = path;
  store.text_search_ = options.text_search;
  // A new store asked for text search opens its index on disk with the options' budget.
  if (options.text_search.has_value()) {
    KOVA_TRY(store.enable_text_search_with_config(options.text_search));
  }
  created.keep();
  return store;
}

void VectorStore::fix_opened_dimension(uint64_t dimensions) {
  if (record_store_.dimensions() != 0 || dimensions == 0) return;
  record_store_.set_dimensions(static_cast<uint32_t>(dimensions));
  storage_->put_config(static_cast<uint32_t>(dimensions));
}

}  // namespace kovadb::store
