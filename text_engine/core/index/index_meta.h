// The records of an index's commit point (meta.json): the index settings, the live segments
// with their deletes, the schema, the opstamp of the last commit and an optional payload;
// the names of a segment's files; the exact text written and how it is read back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"
#include "text_engine/core/core/inventory.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/index/segment_id.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/store/compressor.h"

namespace brennox::common {
struct JsonError;
}

namespace brennox::directory {
class Directory;
}  // namespace brennox::directory

namespace brennox::index {

using Opstamp = uint64_t;

// "meta.json" and ".managed.json".
const std::filesystem::path& meta_filepath();
const std::filesystem::path& managed_filepath();

// The deletes applied to one segment.
struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  Opstamp opstamp = 0;  // deletes up to this stamp are applied; part of the ".del" file name
  bool operator==(const DeleteMeta&) const = default;
};

// One segment as meta.json records it, with the flag that keeps its temporary document store
// file from garbage collection while the segment is being written or merged.
struct InnerSegmentMeta {
  SegmentId segment_id;
  uint32_t max_doc = 0;  // documents in the segment, deleted ones included
  std::optional<DeleteMeta> deletes;
  // Shared by every copy of the record; read and written without a lock. False for a record
  // read from meta.json.
  std::shared_ptr<std::atomic<bool>> keep_temp_store_file =
      std::make_shared<std::atomic<bool>>(false);

  // A record with the flag set, as every record made by the running process starts.
  static InnerSegmentMeta create(SegmentId segment_id, uint32_t max_doc,
                                 std::optional<DeleteMeta> deletes = std::nullopt);
};

// The files of a segment, in their fixed order.
enum class SegmentFileKind : uint8_t {
  kPostings = 0,    // ".idx"
  kPositions = 1,   // ".pos"
  kFastFields = 2,  // ".fast"
  kFieldNorms = 3,  // ".fieldnorm"
  kTerms = 4,       // ".term"
  kStore = 5,       // ".store"
  kTempStore = 6,   // ".store.temp"
  kDelete = 7,      // ".{opstamp}.del"
};
inline constexpr SegmentFileKind kSegmentFileKinds[] = {
    SegmentFileKind::kPostings,   SegmentFileKind::kPositions, SegmentFileKind::kFastFields,
    SegmentFileKind::kFieldNorms, SegmentFileKind::kTerms,     SegmentFileKind::kStore,
    SegmentFileKind::kTempStore,  SegmentFileKind::kDelete};

// A shared handle on one tracked segment record; copies share the record. Immutable: a change
// of deletes makes a new SegmentMeta.
class SegmentMeta {
 public:
  const SegmentId& id() const { return tracked_->segment_id; }
  uint32_t max_doc() const { return tracked_->max_doc; }
  const std::optional<DeleteMeta>& deletes() const { return tracked_->deletes; }
  bool has_deletes() const { return num_deleted_docs() > 0; }
  uint32_t num_deleted_docs() const;
  // max_doc - num_deleted_docs.
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  std::optional<Opstamp> delete_opstamp() const;

  bool keep_temp_store_file() const { return tracked_->keep_temp_store_file->load(); }
  void set_keep_temp_store_file(bool keep) const { tracked_->keep_temp_store_file->store(keep); }

  // The id's 32 digits followed by the kind's extension.
  std::filesystem::path relative_path(SegmentFileKind kind) const;
  // The name of this segment's deletes file written at `opstamp`.
  std::filesystem::path deletes_path(Opstamp opstamp) const;
  // The paths of every kind; the temporary store only while keep_temp_store_file is set.
  std::set<std::filesystem::path> file_paths() const;

  // A new record (in the same tracker) with the same id and max_doc and the given deletes.
  // REQUIRES: num_deleted_docs <= max_doc ("There cannot be more deleted docs than there are
  // docs.").
  SegmentMeta with_deletes(uint32_t num_deleted_docs, Opstamp opstamp) const;
  // A new record (in the same tracker, flag set) with the same id, `max_doc` and no deletes.
  // REQUIRES: this record has max_doc 0 and no deletes record.
  SegmentMeta with_max_doc(uint32_t max_doc) const;

  const InnerSegmentMeta& inner() const { return *tracked_; }

 private:
  friend class SegmentMetaTracker;
  explicit SegmentMeta(core::Tracked<InnerSegmentMeta> tracked) : tracked_(std::move(tracked)) {}
  core::Tracked<InnerSegmentMeta> tracked_;
};

// The segment records alive in the process for one index. Thread-safe; copies share the
// inventory.
class SegmentMetaTracker {
 public:
  SegmentMeta track(InnerSegmentMeta inner) const {
    return SegmentMeta(inventory_.track(std::move(inner)));
  }
  // A record for a segment the process is writing (keep_temp_store_file set).
  SegmentMeta new_segment_meta(SegmentId segment_id, uint32_t max_doc) const {
    return track(InnerSegmentMeta::create(segment_id, max_doc));
  }
  // The live records, in the order they were tracked.
  std::vector<SegmentMeta> all() const;
  size_t num_alive() const { return inventory_.num_alive(); }

 private:
  core::Inventory<InnerSegmentMeta> inventory_;
};

struct IndexSettings {
  store::compressors::Compressor docstore_compression = store::compressors::Compressor::kLz4;
  bool docstore_compress_dedicated_thread = true;
  size_t docstore_blocksize = 16384;
  bool operator==(const IndexSettings&) const = default;
};

// What a commit describes.
struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  schema::Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;
};

// The same before its segment records are tracked.
struct UntrackedIndexMeta {
  IndexSettings index_settings;
  std::vector<InnerSegmentMeta> segments;
  schema::Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;
  // The file's "checksum" member as read (files written before it have none); load_metas
  // compares it with the file's bytes.
  std::optional<uint32_t> checksum;

  // Tracks every segment record in file order.
  IndexMeta track(const SegmentMetaTracker& tracker) &&;
};

// The pretty JSON text of meta.json without its checksum and final line feed: two blanks of
// indentation per level, keys index_settings, segments, schema, opstamp and payload (only when
// present); the dedicated-thread flag only when false.
std::string serialize_index_meta(const IndexMeta& meta);
// The whole file: the text above with a last member "checksum", the CRC-32 of every byte of the
// file before the comma that opens that member, and one line feed.
std::string meta_file_contents(const IndexMeta& meta);

// Parses the JSON text of meta.json (the checksum is read, not compared).
kovadb::Result<UntrackedIndexMeta, common::JsonError> deserialize_index_meta(std::string_view text);
// Compares the checksum member of a meta.json text with its bytes; what does not match, or
// nothing.
std::optional<std::string> check_meta_checksum(std::string_view text, uint32_t checksum);

// Reads a whole file through a directory; the shape of Directory::atomic_read.
using AtomicRead = std::function<kovadb::Result<std::vector<uint8_t>, error::OpenReadError>(
    const std::filesystem::path&)>;

// Reads meta.json with `atomic_read` and tracks its segment records in `tracker`. Fails with
// OpenReadError when the file cannot be read, DataCorruption for bytes that are not UTF-8, a
// text that is not a commit record or a checksum that does not match; nothing is tracked then.
error::Result<IndexMeta> load_metas(const AtomicRead& atomic_read,
                                    const SegmentMetaTracker& tracker);
// The same through a directory's atomic_read.
error::Result<IndexMeta> load_metas(const directory::Directory& directory,
                                    const SegmentMetaTracker& tracker);

}  // namespace brennox::index
