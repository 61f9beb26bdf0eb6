// The checkpoint: writing a store's image to the data file so that the log can be emptied.
//
// Order of writes, chosen so that the file's last 64 bytes are a valid footer at every
// moment and nothing the current footer names is touched:
//   1. plan the whole new tail (vectors, graph, manifest) after the current end of the file;
//   2. write a footer for the current manifest at the new end (the file now ends in a valid
//      footer that still names the old state);
//   3. write the new vectors, the graph and the manifest block; sync;
//   4. overwrite the last 64 bytes with the new footer; sync;
//   5. only now empty the log down to one checkpoint marker, and sync it.
// A crash before 4 is durable reopens to the old state and the log replays everything since;
// a crash after it reopens to the new state. Space of older tails is not reclaimed.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "src/common/check.h"
#include "src/kova/errors.h"
#include "src/kova/file.h"

namespace kovadb::kova {
namespace {

// Writes the new vectors through a buffer of up to 1 MiB. The gaps lie past the file's
// previous end, where the file reads as zeros anyway. A gap that covers a whole file-system
// block is skipped, so the file keeps a hole there and uses no disk for it; a shorter gap,
// which would share its blocks with the vectors around it, is filled with zeros and the
// vectors on both sides go out in one call. Either way the file reads the same.
class CoalescingWriter {
 public:
  static constexpr size_t kMaxRunBytes = size_t{1} << 20;
  // The block size of common file systems; holes are kept in whole blocks.
  static constexpr uint64_t kBlockBytes = 4096;

  explicit CoalescingWriter(File& file) : file_(file) {}

  // Returns a buffer of `length` bytes to fill, belonging at `offset`. REQUIRES: offsets
  // increase from call to call.
  Result<uint8_t*, IoError> reserve(uint64_t offset, size_t length) {
    if (!run_.empty()) {
      const uint64_t end = run_start_ + run_.size();
      const uint64_t first_whole_block = (end + kBlockBytes - 1) & ~(kBlockBytes - 1);
      const bool joins = offset >= end && offset < first_whole_block + kBlockBytes &&
                         run_.size() + (offset - end) + length <= kMaxRunBytes;
      if (joins) {
        run_.resize(static_cast<size_t>(offset - run_start_), 0);
      } else {
        KOVA_TRY(flush());
      }
    }
    if (run_.empty()) run_start_ = offset;
    const size_t at = run_.size();
    run_.resize(at + length);
    return run_.data() + at;
  }

  Result<void, IoError> flush() {
    if (run_.empty()) return {};
    KOVA_TRY(file_.write_at(run_start_, run_));
    run_.clear();
    return {};
  }

 private:
  File& file_;
  uint64_t run_start_ = 0;
  std::vector<uint8_t> run_;
};

// Compact JSON text with object members in ascending key order (the default object type
// keeps its keys sorted); nothing when the value cannot be written (invalid UTF-8).
std::optional<std::string> compact_json(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Result<void, IoError> write_footer(File& file, uint64_t at, uint64_t manifest_offset,
                                   uint64_t manifest_end) {
  const auto bytes = KovaFooter::make(manifest_offset, manifest_end).to_bytes();
  return file.write_at(at, bytes);
}

}  // namespace

std::optional<uint64_t> KovaFile::data_end(const std::vector<NodeLocation>& locations) {
  std::optional<uint64_t> end;
  for (const NodeLocation& loc : locations) {
    if (loc.kind != NodeKind::kVector && loc.kind != NodeKind::kGraph) continue;
    const uint64_t e = loc.offset + loc.length;
    if (!end || e > *end) end = e;
  }
  return end;
}

std::map<uint32_t, std::string> KovaFile::slot_to_id_map(
    const std::map<std::string, uint32_t>& id_to_slot) {
  std::map<uint32_t, std::string> out;
  for (const auto& [id, slot] : id_to_slot) out.emplace(slot, id);
  return out;
}

std::map<std::string, uint64_t> KovaFile::checkpoint_config(uint64_t count) const {
  std::map<std::string, uint64_t> c = {
      {"count", count},
      {"dimensions", dimensions_},
      {"hnsw_m", hnsw_m_},
      {"hnsw_ef_construction", hnsw_ef_construction_},
      {"hnsw_ef_search", hnsw_ef_search_},
      {"metric", metric_},
  };
  if (auto it = config_.find("quantization"); it != config_.end()) c.insert(*it);
  return c;
}

bool KovaFile::has_changes_since_checkpoint() const {
  if (changed_) return true;
  // The count follows the records, whose changes all pass through the log; compare the rest.
  auto without_count = [](std::map<std::string, uint64_t> c) {
    c.erase("count");
    return c;
  };
  return without_count(checkpoint_config(0)) != without_count(manifest_.config);
}

Result<void, IoError> KovaFile::checkpoint_from_snapshot(const KovaSnapshot& snapshot) {
  map_.reset();
  if (!file_) return unexpected(IoError(IoErrorKind::kOther, std::string(msg::kFileNotOpen)));
  File& file = *file_;
  const uint32_t d = dimensions_;
  const uint64_t vector_bytes = uint64_t{d} * 4;
  if (vector_bytes > std::numeric_limits<uint32_t>::max())
    return unexpected(IoError(IoErrorKind::kInvalidInput, "vector larger than 4 GiB"));

  // Where the file ends now, and whether it ends in a valid footer. Without one the stored
  // vector locations cannot be trusted to be intact, so every slot is written anew.
  KOVA_ASSIGN_OR_RETURN(const uint64_t old_length, file.size());
  bool tail_valid = false;
  if (old_length >= kMinFileBytes) {
    uint8_t tail[kFooterBytes];
    KOVA_TRY(read_exact_at(file, old_length - kFooterBytes, tail));
    tail_valid = KovaFooter::from_bytes(tail).verify();
  }

  // Kept locations: the vectors of earlier checkpoints, unless they were reset.
  std::vector<NodeLocation> locations;
  if (tail_valid && !rewrite_all_vectors_) {
    for (const NodeLocation& loc : manifest_.node_locations)
      if (loc.kind == NodeKind::kVector) locations.push_back(loc);
  }
  const size_t kept = locations.size();
  const std::unordered_set<uint32_t> deleted(snapshot.deleted.begin(), snapshot.deleted.end());

  // Plan the new tail. Everything goes after the current end, so no byte that the current
  // footer names is written.
  uint64_t position = std::max({old_length, uint64_t{kHeaderBytes},
                                data_end(locations).value_or(0)});
  const size_t slots = snapshot.vectors.size();
  for (size_t s = kept; s < slots; ++s) {
    const uint64_t offset = SegmentWriter::align(position);
    locations.push_back(
        NodeLocation{offset, static_cast<uint32_t>(vector_bytes), NodeKind::kVector});
    position = offset + vector_bytes;
  }
  std::optional<NodeLocation> graph;
  if (snapshot.hnsw_bytes) {
    if (snapshot.hnsw_bytes->size() > std::numeric_limits<uint32_t>::max())
      return unexpected(IoError(IoErrorKind::kInvalidInput, "blob larger than 4 GiB"));
    graph = NodeLocation{SegmentWriter::align(position),
                         static_cast<uint32_t>(snapshot.hnsw_bytes->size()), NodeKind::kGraph};
    locations.push_back(*graph);
    position = graph->offset + graph->length;
  }

  KovaManifest manifest;
  manifest.node_locations = std::move(locations);
  manifest.max_slot = slots == 0 ? 0 : static_cast<uint32_t>(slots - 1);
  manifest.deleted = SlotSet::from_values(snapshot.deleted);
  manifest.id_to_slot = snapshot.id_to_slot;
  manifest.slot_to_id = slot_to_id_map(snapshot.id_to_slot);
  for (const auto& [slot, value] : snapshot.metadata) {
    if (deleted.count(slot) != 0) continue;
    if (auto text = compact_json(value)) manifest.slot_metadata.emplace(slot, std::move(*text));
  }
  manifest.metadata_index = snapshot.metadata_index_bytes;
  const uint64_t count = slots > snapshot.deleted.size() ? slots - snapshot.deleted.size() : 0;
  manifest.config = checkpoint_config(count);

  const std::vector<uint8_t> manifest_bytes = manifest.to_bytes();
  if (manifest_bytes.size() > std::numeric_limits<uint32_t>::max())
    return unexpected(invalid_data("manifest larger than 4 GiB"));
  const uint64_t manifest_offset = SegmentWriter::align(position);
  const uint64_t manifest_end = manifest_offset + kManifestHeaderBytes + manifest_bytes.size();
  const uint64_t new_length = manifest_end + kFooterBytes;

  // A failure before the new footer is durable cuts the file back to where it ended (best
  // effort: the file ends in a footer of the current manifest either way).
  auto rollback = [&](IoError e) -> Result<void, IoError> {
    (void)file.truncate(old_length);
    return unexpected(std::move(e));
  };
#define KOVA_CHECKPOINT_TRY(expr)                              \
  do {                                                         \
    auto kova_r_ = (expr);                                     \
    if (!kova_r_.has_value()) return rollback(kova_r_.error()); \
  } while (0)

  // 2. The current manifest's footer at the new end.
  KOVA_CHECKPOINT_TRY(
      write_footer(file, new_length - kFooterBytes, manifest_offset_, manifest_end_));

  // 3. Vectors, graph, manifest block; then everything is forced to disk.
  {
    CoalescingWriter out(file);
    for (size_t s = kept; s < slots; ++s) {
      const NodeLocation& loc = manifest.node_locations[s];
      auto buf = out.reserve(loc.offset, static_cast<size_t>(vector_bytes));
      if (!buf.has_value()) return rollback(buf.error());
      uint8_t* p = *buf;
      const auto& v = snapshot.vectors[s];
      const bool zeros = !v.has_value() || deleted.count(static_cast<uint32_t>(s)) != 0;
      for (uint32_t i = 0; i < d; ++i, p += 4) {
        const float value = zeros || i >= v->size() ? 0.0f : (*v)[i];
        store_le<float>(p, value);
      }
    }
    KOVA_CHECKPOINT_TRY(out.flush());
  }
  if (graph) {
    SegmentWriter writer(file, graph->offset);
    auto written = writer.write_aligned(*snapshot.hnsw_bytes);
    if (!written.has_value()) return rollback(written.error());
    KOVA_CHECK(*written == *graph, "graph written where it was not planned");
  }
  {
    const ManifestHeader header = ManifestHeader::of(manifest_bytes);
    std::vector<uint8_t> block;
    block.reserve(kManifestHeaderBytes + manifest_bytes.size());
    append_le<uint32_t>(block, header.length);
    append_le<uint32_t>(block, header.crc);
    block.insert(block.end(), manifest_bytes.begin(), manifest_bytes.end());
    KOVA_CHECKPOINT_TRY(file.write_at(manifest_offset, block));
  }
  KOVA_CHECKPOINT_TRY(file.sync());

  // 4. The new footer takes over.
  KOVA_CHECKPOINT_TRY(write_footer(file, manifest_end, manifest_offset, manifest_end));
  KOVA_CHECKPOINT_TRY(file.sync());
#undef KOVA_CHECKPOINT_TRY

  manifest_ = std::move(manifest);
  manifest_offset_ = manifest_offset;
  manifest_end_ = manifest_end;
  rewrite_all_vectors_ = false;
  count_ = count;

  // 5. The log: everything in it is now in the file.
  KOVA_TRY(wal_.truncate());
  KOVA_TRY(wal_.append(WalEntry::checkpoint()));
  KOVA_TRY(wal_.sync());
  changed_ = false;

  KOVA_CHECK(file_ != nullptr, msg::kNoBackingFile.data());
  return remap();
}

}  // namespace kovadb::kova
