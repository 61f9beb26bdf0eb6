// Persistence of VectorStore: flush (a checkpoint of the data file), and opening a persistent
// store from its data file and log.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/kova/file.h"
#include "src/kova/stored_json.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

uint32_t saturate_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

kova::FileSystem& file_system_or_posix(kova::FileSystem* fs) {
  return fs != nullptr ? *fs : kova::posix_file_system();
}

// The record table stored by the last checkpoint: deleted slots and slots without a vector
// are empty; every other slot gets its stored id (or a placeholder) and metadata.
RecordStore table_from_snapshot(kova::KovaSnapshot& snap) {
  const std::map<uint32_t, std::string> ids = kova::KovaFile::slot_to_id_map(snap.id_to_slot);
  SlotSet deleted = SlotSet::from_values(snap.deleted);
  std::vector<std::optional<Record>> records(snap.vectors.size());
  for (size_t i = 0; i < snap.vectors.size(); ++i) {
    const auto slot = static_cast<uint32_t>(i);
    if (!snap.vectors[i].has_value() || deleted.contains(slot)) continue;
    auto id = ids.find(slot);
    std::unique_ptr<nlohmann::json> meta;
    if (auto m = snap.metadata.find(slot); m != snap.metadata.end())
      meta = std::make_unique<nlohmann::json>(std::move(m->second));
    records[i].emplace(id != ids.end() ? id->second : RecordStore::placeholder_id(slot),
                       std::move(*snap.vectors[i]), std::move(meta));
  }
  return RecordStore::from_snapshot(std::move(records), std::move(deleted), snap.dimensions);
}

// Applies the log entries written after the last checkpoint to the table. Entries that fail
// their CRC or do not decode are skipped (metadata that does not decode leaves the record
// without metadata); an insert of the wrong dimension fails the opening.
// Returns whether an insert was applied.
Result<bool, CoreError> replay(std::vector<kova::WalEntry> entries, RecordStore& table) {
  bool inserted = false;
  for (const kova::WalEntry& e : entries) {
    if (!e.crc_matches()) continue;
    if (e.type == kova::WalEntryType::kInsertNode) {
      auto ins = kova::parse_wal_insert(e.payload);
      if (!ins.has_value()) continue;
      std::unique_ptr<nlohmann::json> meta;  // none when absent or undecodable
      if (ins->metadata) {
        std::optional<nlohmann::json> parsed = kova::parse_stored_json(std::string_view(
            reinterpret_cast<const char*>(ins->metadata->data()), ins->metadata->size()));
        if (parsed.has_value()) meta = std::make_unique<nlohmann::json>(std::move(*parsed));
      }
      if (table.dimensions() == 0 && !ins->vector.empty())
        table.set_dimensions(static_cast<uint32_t>(ins->vector.size()));
      KOVA_TRY(table.upsert(std::move(ins->id), std::move(ins->vector), std::move(meta)));
      inserted = true;
    } else if (e.type == kova::WalEntryType::kDeleteNode) {
      auto id = kova::parse_wal_delete(e.payload);
      if (id.has_value()) (void)table.remove(*id);
    }
  }
  return inserted;
}

kova::MetadataIndex index_live_metadata(const RecordStore& table) {
  kova::MetadataIndex index;
  for (RecordStore::LiveEntry e : table.iter_live()) {
    if (e.record.metadata) index.index_json(e.slot, *e.record.metadata);
  }
  return index;
}

}  // namespace

bool VectorStore::changed_since_checkpoint() const {
  const kova::KovaFile& file = *storage_;
  if (file.has_changes_since_checkpoint()) return true;
  // Every change of the records passes through the log, which the file tracks; a change made
  // without it (a failed log write, a rebuilt table) still shows in these figures.
  const kova::KovaManifest& stored = file.manifest();
  const auto stored_slots = std::count_if(
      stored.node_locations.begin(), stored.node_locations.end(),
      [](const kova::NodeLocation& l) { return l.kind == kova::NodeKind::kVector; });
  // A graph built at opening (the file held segments only) is worth storing: the next opening
  // then loads it instead of building it again.
  const bool graph_stored = std::any_of(
      stored.node_locations.begin(), stored.node_locations.end(),
      [](const kova::NodeLocation& l) { return l.kind == kova::NodeKind::kGraph; });
  return (index_ != nullptr && index_->always_stored() && !graph_stored) ||
         static_cast<size_t>(stored_slots) != record_store_.slot_count() ||
         stored.deleted.cardinality() != record_store_.deleted().cardinality() ||
         stored.id_to_slot.size() != record_store_.id_count();
}

Result<void, CoreError> VectorStore::flush() {
  if (storage_ == nullptr) return {};
  kova::KovaFile& file = *storage_;
  if (record_store_.dimensions() != 0) file.set_dimensions(record_store_.dimensions());
  file.set_hnsw_params(saturate_u32(m_), saturate_u32(ef_construction_),
                       saturate_u32(ef_search_));
  file.set_metric(static_cast<uint8_t>(metric_));
  if (!changed_since_checkpoint()) return {};

  kova::KovaSnapshot snap;
  const auto slots = static_cast<uint32_t>(record_store_.slot_count());
  snap.vectors.resize(slots);
  for (uint32_t s = 0; s < slots; ++s) {
    // A deleted slot is written as zeros when it is new, and its metadata is not stored, so
    // neither is copied.
    const Record* record = record_store_.record_at(s);
    if (record == nullptr || record_store_.is_deleted(s)) continue;
    snap.vectors[s] = record->vector;
    if (record->metadata) snap.metadata.emplace(s, *record->metadata);
  }
  for (RecordStore::LiveEntry e : record_store_.iter_live())
    snap.id_to_slot.emplace(e.record.id, e.slot);
  snap.deleted = record_store_.deleted().to_vector();
  KOVA_ASSIGN_OR_RETURN(snap.hnsw_bytes, serialized_graph());
  // An index that cannot be written is left out; opening then rebuilds it.
  if (auto bytes = metadata_index_.to_bytes(); bytes.has_value())
    snap.metadata_index_bytes = std::move(bytes).value();
  snap.dimensions = file.dimensions();

  KOVA_TRY(file.checkpoint_from_snapshot(snap));
  return {};
}

Result<VectorStore, CoreError> VectorStore::open(const std::string& path, kova::FileSystem* fs) {
  kova::FileSystem& files = file_system_or_posix(fs);
  auto opened = kova::KovaFile::data_file_exists(path, files)
                    ? kova::KovaFile::open(path, files)
                    : kova::KovaFile::create(path, 0, files);
  KOVA_ASSIGN_OR_RETURN(kova::KovaFile file, std::move(opened));
  auto storage = std::make_unique<kova::KovaFile>(std::move(file));

  KOVA_ASSIGN_OR_RETURN(kova::KovaSnapshot snap, storage->load_persisted_snapshot());
  // A store that has not been checkpointed yet has its mode only in the header.
  const auto quant = storage->config().find("quantization");
  const bool quantized = quant != storage->config().end()
                             ? quant->second == 1
                             : storage->quantization_mode() == kova::kQuantizationScalar8;

  VectorStore store;
  store.record_store_ = table_from_snapshot(snap);
  KOVA_ASSIGN_OR_RETURN(std::vector<kova::WalEntry> pending, storage->pending_wal_entries());
  KOVA_ASSIGN_OR_RETURN(const bool replayed_insert,
                        replay(std::move(pending), store.record_store_));

  store.m_ = std::max<uint64_t>(storage->hnsw_m(), kDefaultM);
  store.ef_construction_ =
      std::max<uint64_t>(storage->hnsw_ef_construction(), kDefaultEfConstruction);
  store.ef_search_ = std::max<uint64_t>(storage->hnsw_ef_search(), kDefaultEfSearch);
  store.metric_ = static_cast<distance::DistanceMetric>(storage->metric());
  store.quantization_ = quantized;
  store.oversample_ = 3.0f;
  KOVA_TRY(store.load_or_rebuild_graph(std::move(snap.hnsw_bytes)));

  // The stored index is used only when the log added no record; else every live record is
  // indexed again, the replayed ones included.
  std::optional<kova::MetadataIndex> index;
  if (snap.metadata_index_bytes && !replayed_insert) {
    auto loaded = kova::MetadataIndex::from_bytes(*snap.metadata_index_bytes);
    if (loaded.has_value()) index = std::move(loaded).value();
  }
  store.metadata_index_ = index ? std::move(*index) : index_live_metadata(store.record_store_);

  store.storage_ = std::move(storage);
  store.path_ = path;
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
  KOVA_ASSIGN_OR_RETURN(kova::KovaFile file, kova::KovaFile::create(path, header, files));

  VectorStoreOptions in_memory = options;
  in_memory.text_search.reset();
  KOVA_ASSIGN_OR_RETURN(VectorStore store, in_memory.build());
  if (options.dimensions != 0) file.put_config(static_cast<uint32_t>(options.dimensions));
  if (options.quantization) file.put_quantization_mode();
  store.storage_ = std::make_unique<kova::KovaFile>(std::move(file));
  store.path_ = path;
  store.text_search_ = options.text_search;
  return store;
}

void VectorStore::fix_opened_dimension(uint64_t dimensions) {
  if (record_store_.dimensions() != 0 || dimensions == 0) return;
  record_store_.set_dimensions(static_cast<uint32_t>(dimensions));
  storage_->put_config(static_cast<uint32_t>(dimensions));
}

}  // namespace kovadb::store
