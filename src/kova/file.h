// KovaFile: the open handle of a persistent database's data file (locked, memory-mapped,
// with its manifest and configuration) and of its write-ahead log; KovaSnapshot, the
// in-memory image of the stored state; SegmentWriter, which places blobs in the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/common/bytes.h"
#include "src/common/error.h"
#include "src/common/result.h"
#include "src/kova/file_system.h"
#include "src/kova/header.h"
#include "src/kova/manifest.h"
#include "src/kova/wal.h"

namespace kovadb::kova {

// Stored items start on multiples of this.
inline constexpr uint64_t kSegmentAlignment = 8192;
// A file shorter than the header plus one footer-sized block has no valid footer.
inline constexpr uint64_t kMinFileBytes = kHeaderBytes + kFooterBytes;  // 4160

// Takes the non-blocking exclusive lock of the data file. Any failure is the would-block
// error "Database is locked by another process".
Result<void, IoError> lock_exclusive(File& file);

// Writes blobs into the data file, each on the next 8192-byte boundary.
class SegmentWriter {
 public:
  // REQUIRES: file outlives the writer.
  SegmentWriter(File& file, uint64_t position) : file_(file), position_(position) {}

  // The smallest multiple of 8192 that is not below `position`.
  static uint64_t align(uint64_t position);

  // Writes `bytes` at the next boundary and returns their location (kind kGraph); the
  // position moves to the end of the bytes.
  Result<NodeLocation, IoError> write_aligned(ByteSpan bytes);
  // The same for a blob in parts, written one after the other.
  Result<NodeLocation, IoError> write_aligned(const BlobParts& parts);

  uint64_t position() const { return position_; }
  void set_position(uint64_t position) { position_ = position; }

 private:
  File& file_;
  uint64_t position_;
};

// The stored state of a store, as loaded from the data file (or handed to a checkpoint).
struct KovaSnapshot {
  KovaSnapshot();
  ~KovaSnapshot();
  KovaSnapshot(KovaSnapshot&&) noexcept;
  KovaSnapshot& operator=(KovaSnapshot&&) noexcept;
  KovaSnapshot(const KovaSnapshot&);
  KovaSnapshot& operator=(const KovaSnapshot&);

  // Per slot, its vector; absent for a slot without a readable stored vector.
  std::vector<std::optional<std::vector<float>>> vectors;
  // Per slot, whether the file holds a readable vector for it (set also where the vectors are
  // not read).
  std::vector<bool> stored_vectors;
  std::vector<uint32_t> deleted;  // ascending
  std::optional<std::vector<uint8_t>> hnsw_bytes;
  std::optional<std::vector<uint8_t>> metadata_index_bytes;
  std::map<std::string, uint32_t> id_to_slot;
  std::map<uint32_t, nlohmann::json> metadata;  // parsed metadata of each slot that has any
  uint32_t dimensions = 0;
};

// What kind of change is about to be acknowledged; see KovaFile::commit_log().
enum class LoggedChange : uint8_t {
  kSingleWrite,  // one set or metadata update
  kBatch,        // a batch of writes
  kDelete,       // one deleted id
};

// What a checkpoint reads of a store: a borrowed view of its record table, its serialised
// graph and its metadata index. The checkpoint reads it only while it runs and copies only what
// it writes; the owner keeps everything unchanged meanwhile (the store holds its lock).
class CheckpointSource {
 public:
  virtual ~CheckpointSource() = default;
  // Number of slots, live or not.
  virtual size_t slot_count() const = 0;
  // The vector of a slot that holds a record (deleted or not); nothing for an empty slot.
  virtual std::optional<std::span<const float>> vector(uint32_t slot) const = 0;
  virtual const SlotSet& deleted() const = 0;
  // Calls fn(id, slot) for every entry of the id map, in any order; of two entries with one id
  // the first counts. The ids stay valid for the whole checkpoint.
  virtual void for_each_id(const std::function<void(std::string_view, uint32_t)>& fn) const = 0;
  // Calls fn(slot, metadata) for every slot whose record carries metadata, in ascending slot
  // order (deleted slots may be included; they are skipped). The values stay valid for the
  // whole checkpoint.
  virtual void for_each_metadata(
      const std::function<void(uint32_t, const nlohmann::json&)>& fn) const = 0;
  // Calls fn(i) for every i in [0, n), in any order and from any thread the source has for
  // such work (the calls touch disjoint data); returns when every call has returned. The
  // checkpoint makes the metadata's texts through it.
  virtual void parallel_for(size_t n, const std::function<void(size_t)>& fn) const {
    for (size_t i = 0; i < n; ++i) fn(i);
  }
  // The serialised graph, when the store stores one.
  virtual const BlobParts* graph() const = 0;
  // Hands the metadata index's bytes to `out` in pieces; false when the store keeps none or
  // it cannot be serialised (the pieces handed before then are to be ignored). The checkpoint
  // measures them first (metadata_index_size()) and then writes them.
  virtual bool write_metadata_index(const std::function<void(ByteSpan)>& out) const = 0;
  // The number of bytes write_metadata_index() hands out, or nothing when it would return
  // false; by default counted by handing them out.
  virtual std::optional<uint64_t> metadata_index_size() const {
    uint64_t n = 0;
    if (!write_metadata_index([&](ByteSpan piece) { n += piece.size(); })) return std::nullopt;
    return n;
  }
};

// The files that the creation of a store at a path makes: its data file, and its log when
// there is none yet. Unless kept, they are removed again when this goes out of scope (an
// exception's included), so that a creation that did not finish leaves no store to list or
// open. Made while the creation holds the data file's lock, and destroyed before it lets go.
class CreatedFiles {
 public:
  CreatedFiles(FileSystem& fs, const std::string& path);
  ~CreatedFiles();
  // The moved-from one keeps nothing.
  CreatedFiles(CreatedFiles&& other) noexcept
      : fs_(other.fs_), paths_(std::exchange(other.paths_, {})) {}
  CreatedFiles& operator=(CreatedFiles&&) = delete;

  // The creation finished: the files stay.
  void keep() { paths_.clear(); }

 private:
  FileSystem* fs_;
  std::vector<std::string> paths_;
};

// Owns the data file (under an exclusive lock for its whole life), its read-write map, the
// write-ahead log, the current manifest, the configuration map and the values in effect.
// Move-only. Not thread-safe: the owning store serialises every call under its own lock.
// Destruction writes the log's buffer out (without syncing), unmaps and closes the file,
// which releases the lock.
class KovaFile {
 public:
  // The data file of a database path: the path itself when its extension is exactly "kova",
  // else the path with ".kova" appended ("db.txt" -> "db.txt.kova", "db.KOVA" ->
  // "db.KOVA.kova").
  static std::string compute_kova_path(const std::string& path);
  // The log of a database path: the path without a final ".kova" (one database, whichever
  // spelling opened it), with ".wal" appended ("db" and "db.kova" -> "db.wal").
  static std::string compute_wal_path(const std::string& path);
  // True when the data file of `path` exists and is not empty. An empty one is what a process
  // that died while creating it leaves (create() writes the file in one piece), so it counts
  // as missing: the database is created again.
  static bool data_file_exists(const std::string& path, FileSystem& fs);
  // Fails with an invalid-data error naming both files when a log exists under the data
  // file's name with ".wal" ("db.kova.wal"), which is not this database's log.
  static Result<void, IoError> check_single_log(const std::string& path, FileSystem& fs);

  // Creates (or empties) the data file of `path`: header, empty manifest and footer, 4185
  // bytes, synced; then opens the log. The handle has no map yet. A creation that fails once
  // the lock is taken removes the data file (and a log it made) again. REQUIRES: fs outlives
  // the handle (for every factory below).
  static Result<KovaFile, IoError> create(const std::string& path, uint32_t dimensions,
                                          FileSystem& fs = posix_file_system());
  // The same with a header of the caller's (its dimension, metric and graph parameters become
  // the values in effect), so that a new store's settings are durable before its first
  // checkpoint.
  static Result<KovaFile, IoError> create(const std::string& path, const KovaHeader& header,
                                          FileSystem& fs = posix_file_system());
  // Opens an existing data file: lock, footer, header, map, log, manifest; the manifest's
  // configuration overrides the header's values. Errors are invalid-data I/O errors with
  // fixed texts (errors.h), the lock error, or the platform's.
  static Result<KovaFile, IoError> open(const std::string& path,
                                        FileSystem& fs = posix_file_system());

  KovaFile(KovaFile&&) noexcept;
  KovaFile& operator=(KovaFile&&) noexcept;
  KovaFile(const KovaFile&) = delete;
  KovaFile& operator=(const KovaFile&) = delete;
  ~KovaFile();

  // --- configuration ---
  // Sets the entry "dimensions" and the dimension in effect.
  void put_config(uint32_t dimensions);
  // Sets the entry "quantization" to 1 and the quantization mode in effect to 1.
  void put_quantization_mode();
  // Makes the next checkpoint write every slot's vector anew instead of keeping the stored
  // locations; for callers that renumber slots.
  void reset_vector_locations();
  // Makes the next checkpoint write a fresh data file holding only what its manifest names
  // (compaction); a checkpoint does so on its own when appending would leave the file more
  // than twice that size.
  void request_fresh_file() {
    fresh_file_requested_ = true;
    changed_ = true;
  }
  // Where a checkpoint writes a fresh data file before renaming it over the data file: the
  // data file's path with ".compact". Opening removes one that a crash left behind.
  static std::string fresh_file_path(const std::string& kova_path);
  // Marks the in-memory state as changed without a log entry (for changes that only the next
  // checkpoint carries, such as merged records), so that the next flush writes a checkpoint.
  void mark_changed() { changed_ = true; }
  // Entries that the next checkpoint may carry (see doc/formats/data-file.md).
  const std::map<std::string, uint64_t>& config() const { return config_; }
  // Whether the store keeps SQ8 codes: the configuration's "quantization" entry when there is
  // one (a checkpointed store), else the header's mode (a store not checkpointed yet).
  bool quantized() const;

  // --- values in effect ---
  uint32_t version() const { return version_; }
  uint32_t dimensions() const { return dimensions_; }
  uint64_t count() const { return count_; }
  uint32_t hnsw_m() const { return hnsw_m_; }
  uint32_t hnsw_ef_construction() const { return hnsw_ef_construction_; }
  uint32_t hnsw_ef_search() const { return hnsw_ef_search_; }
  uint8_t metric() const { return metric_; }  // kMetricL2, kMetricCosine, ...
  uint8_t quantization_mode() const { return quantization_mode_; }
  void set_dimensions(uint32_t d) { dimensions_ = d; }
  void set_count(uint64_t c) { count_ = c; }
  void set_hnsw_params(uint32_t m, uint32_t ef_construction, uint32_t ef_search) {
    hnsw_m_ = m;
    hnsw_ef_construction_ = ef_construction;
    hnsw_ef_search_ = ef_search;
  }
  void set_metric(uint8_t metric) { metric_ = metric_from_byte(metric); }

  // --- the log ---
  // Appends an insert entry (buffered; commit_log() decides how far it gets). `metadata` is
  // the record's JSON text, empty for none; `text` what the write did to the id's text.
  Result<void, IoError> wal_append_insert(std::string_view id, std::span<const float> vector,
                                          ByteSpan metadata, const WalText& text = {});
  // Appends a delete entry (buffered, as wal_append_insert).
  Result<void, IoError> wal_append_delete(std::string_view id);
  // Announces that the next `entries` inserts and deletes form one batch (buffered like
  // them), which replay applies only when all of them are in the log. One entry needs no
  // announcement, and writes nothing.
  Result<void, IoError> wal_begin_batch(size_t entries);
  // Appends a delete entry and commits it as LoggedChange::kDelete.
  Result<bool, IoError> wal_delete(std::string_view id);
  // Makes the entries appended so far as durable as `change` needs before it is acknowledged:
  // a single write is handed to the operating system (it survives the end of the process),
  // a batch and a delete are forced to disk. The one place that decides when the log syncs.
  Result<void, IoError> commit_log(LoggedChange change);
  // The log entries after the last checkpoint marker (replay input).
  // Pending entries count as a change until the next checkpoint folds them in.
  Result<std::vector<WalEntry>, IoError> pending_wal_entries();
  const Wal& wal() const { return wal_; }
  // Where the log ends now, and taking it back there (Wal::rewind), for a write whose later
  // step fails after it appended its entries.
  Wal::Mark log_mark() const { return wal_.mark(); }
  Result<void, IoError> rewind_log(const Wal::Mark& mark) { return wal_.rewind(mark); }

  // --- stored state ---
  // The image of the last checkpoint; what cannot be read (a location outside the file,
  // metadata that is not JSON) is left out. Without a map it is empty but for the dimension;
  // when the last checkpoint could not map the file, it fails with that error.
  // The vectors are read from the file, not through the map, so that opening a store does not
  // keep a page of the map resident per stored vector.
  Result<KovaSnapshot, IoError> load_persisted_snapshot() const;
  // The same, moving the id map, the metadata and the metadata index out of the current
  // manifest, which keeps what later checkpoints need (locations, deleted slots,
  // configuration). For opening a store, which loads the image once. The graph is not copied
  // (read it in place with stored_graph()); without `read_vectors` neither are the vectors:
  // snap.vectors then stays empty and snap.stored_vectors says which slots hold one.
  Result<KovaSnapshot, IoError> take_persisted_snapshot(bool read_vectors = true);
  // Reads the stored vectors into a snapshot taken without them. Reads only the file and the
  // locations, which take_persisted_snapshot() leaves in place.
  Result<void, IoError> read_persisted_vectors(KovaSnapshot& snap) const;
  // The current manifest. After take_persisted_snapshot() or a checkpoint it holds the
  // locations, max_slot, the deleted slots and the configuration only; the rest is in the file.
  const KovaManifest& manifest() const { return manifest_; }
  // The number of entries of the id map stored by the current manifest.
  size_t stored_id_count() const { return stored_id_count_; }
  // The first graph location of the manifest that lies within the map, as a view into the
  // map (valid until the map is released), or nothing.
  std::optional<ByteSpan> stored_graph() const;

  // --- checkpoint ---
  // Writes the image to the data file (new vectors after the previous end, the graph, a new
  // manifest and footer), then empties the log down to one checkpoint marker and maps the
  // file again. A valid footer exists at every moment: the new data goes after the old
  // footer, and the new footer replaces a copy of the old one only once everything it names
  // is on disk. On failure the handle keeps its manifest and the log keeps its entries.
  // Once the new image is durable the checkpoint succeeds: a log that cannot be emptied then
  // keeps its entries (replayed over the new image; the next checkpoint empties it), and a
  // file that cannot be mapped stays unmapped (see load_persisted_snapshot()).
  // `may_commit`, when given, is called once the new data is on disk and before anything
  // points at it (the new footer, or the fresh file's rename); when it returns false the
  // checkpoint is given up as after a failed write, with the error msg::kCheckpointGivenUp.
  // A checkpoint that fails earlier does not call it.
  Result<void, IoError> checkpoint(const CheckpointSource& source,
                                   const std::function<bool()>& may_commit = {});
  // The same with an image held in memory.
  Result<void, IoError> checkpoint_from_snapshot(const KovaSnapshot& snapshot,
                                                 const std::function<bool()>& may_commit = {});
  // The largest end (offset + length) of the vector and graph locations; none without any.
  static std::optional<uint64_t> data_end(const std::vector<NodeLocation>& locations);
  static std::map<uint32_t, std::string> slot_to_id_map(
      const std::map<std::string, uint32_t>& id_to_slot);
  // True when something durable may differ from the last checkpoint: a log entry was
  // appended (or found pending), a configuration entry or value in effect changed, vector
  // locations were reset, or there has been no checkpoint yet. A checkpoint clears it.
  bool has_changes_since_checkpoint() const;

  // --- the file ---
  const std::string& kova_path() const { return kova_path_; }
  bool is_mapped() const { return map_ != nullptr; }
  // The mapped bytes; empty when there is no map.
  ByteSpan mapped_bytes() const;

 private:
  // Maps the whole file again (at its current length).
  Result<void, IoError> remap();
  // The steps of a checkpoint after its image is durable: empties the log and maps the file
  // again. Their failures are not the checkpoint's: the log keeps its entries until the next
  // checkpoint, and a failed map is kept in map_error_.
  void finish_checkpoint();
  KovaFile(FileSystem& fs, std::string kova_path, std::unique_ptr<File> file, Wal wal);
  // Writes a fresh data file (the header, the creation block, then what `write_image` writes
  // and the footer of the manifest at [manifest_offset, manifest_end)), syncs it, renames it
  // over the data file and makes it the handle's file. The data file is not written; on
  // failure the fresh file is removed and the handle keeps its file.
  Result<void, IoError> write_fresh_file(
      ByteSpan creation_block, const std::function<Result<void, IoError>(File&)>& write_image,
      uint64_t manifest_offset, uint64_t manifest_end, const std::function<bool()>& may_commit);
  // Reads the stored vector of every slot into snap.vectors.
  Result<void, IoError> read_stored_vectors(KovaSnapshot& snap) const;
  // Marks in snap.stored_vectors the slots whose vector location lies within the file.
  void note_stored_vectors(KovaSnapshot& snap) const;
  // The configuration a checkpoint writes with the given live count.
  std::map<std::string, uint64_t> checkpoint_config(uint64_t count) const;

  FileSystem* fs_;
  std::string kova_path_;
  std::unique_ptr<File> file_;         // locked for the handle's whole life
  std::unique_ptr<MappedRegion> map_;  // absent after create and while checkpointing
  std::optional<IoError> map_error_;   // why the last checkpoint left the file unmapped
  bool name_unsynced_ = false;  // a fresh file took the data file's name; the directory is unsynced
  Wal wal_;
  KovaManifest manifest_;
  std::map<std::string, uint64_t> config_;
  // Where the current manifest block lies (a footer for it can be rebuilt from these).
  uint64_t manifest_offset_ = 0;
  uint64_t manifest_end_ = 0;
  size_t stored_id_count_ = 0;         // see stored_id_count()
  bool rewrite_all_vectors_ = false;   // set by reset_vector_locations()
  bool fresh_file_requested_ = false;  // set by request_fresh_file()
  bool changed_ = false;               // see has_changes_since_checkpoint()

  uint32_t version_ = kFormatVersion;
  uint32_t dimensions_ = 0;
  uint64_t count_ = 0;
  uint32_t hnsw_m_ = 16;
  uint32_t hnsw_ef_construction_ = 100;
  uint32_t hnsw_ef_search_ = 100;
  uint8_t metric_ = kMetricL2;
  uint8_t quantization_mode_ = kQuantizationNone;
};

}  // namespace kovadb::kova
