// The checkpoint: writing a store's image to the data file so that the log can be emptied.
//
// Usually the image is appended. Order of writes, chosen so that the file's last 64 bytes are
// a valid footer at every moment and nothing the current footer names is touched:
//   1. plan the whole new tail (vectors, graph, manifest) after the current end of the file;
//   2. write a footer for the current manifest at the new end (the file now ends in a valid
//      footer that still names the old state);
//   3. write the new vectors, the graph and the manifest block; sync;
//   4. overwrite the last 64 bytes with the new footer; sync;
//   5. only now empty the log down to one checkpoint marker, and sync it.
// A crash before 4 is durable reopens to the old state and the log replays everything since;
// a crash after it reopens to the new state.
//
// Appending leaves older graphs and manifests behind. When the appended file would be more
// than twice the size of a fresh file holding just the image (and at least 1 MiB larger), or
// when a fresh file was asked for (compaction), the image goes into a fresh file instead, laid out
// as the first checkpoint of a new file; it is synced, renamed over the data file, and the
// directory is synced before the log is emptied. The data file is never written on that path: until
// the rename it is the old file, whole, and after it the new one, whole, with the log replayed on
// top either way.
#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/common/check.h"
#include "src/common/crc32.h"
#include "src/kova/errors.h"
#include "src/kova/file.h"

namespace kovadb::kova {
namespace {

// Writes the new vectors through a buffer of up to 1 MiB, gaps included. The gaps lie past the
// file's previous end and are written as zeros, so a checkpoint makes one large write per MiB
// of the file. Skipping them instead (leaving holes) halves the disk a store of short vectors
// uses, but costs a write call per vector and makes the file system write back and map one
// scattered block per vector: a 100,000-vector checkpoint took twice as long to write and sync.
class CoalescingWriter {
 public:
  static constexpr size_t kMaxRunBytes = size_t{1} << 20;

  explicit CoalescingWriter(File& file) : file_(file) {}

  // Returns a buffer of `length` bytes to fill, belonging at `offset`. REQUIRES: offsets
  // increase from call to call.
  Result<uint8_t*, IoError> reserve(uint64_t offset, size_t length) {
    if (!run_.empty()) {
      const uint64_t end = run_start_ + run_.size();
      const bool joins = offset >= end && run_.size() + (offset - end) + length <= kMaxRunBytes;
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
    // The file system starts writing the runs back while the rest of the image is made, so
    // that the sync after it waits for less.
    if (unsynced_ == 0) unsynced_from_ = run_start_;
    unsynced_ = run_start_ + run_.size() - unsynced_from_;
    if (unsynced_ >= kWritebackBytes) {
      file_.start_writeback(unsynced_from_, unsynced_);
      unsynced_ = 0;
    }
    run_.clear();
    return {};
  }

 private:
  static constexpr uint64_t kWritebackBytes = uint64_t{8} << 20;
  File& file_;
  uint64_t run_start_ = 0;
  std::vector<uint8_t> run_;
  uint64_t unsynced_from_ = 0;
  uint64_t unsynced_ = 0;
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

// The metadata the manifest stores: the compact JSON text of each live slot's object, made
// on the source's threads. The texts are made twice, once to measure and once to write them,
// so that at most a batch of them is held at a time.
class MetadataTexts {
 public:
  MetadataTexts(const CheckpointSource& source, const SlotSet& deleted) : source_(source) {
    source.for_each_metadata([&](uint32_t slot, const nlohmann::json& value) {
      if (!deleted.contains(slot)) entries_.push_back(Entry{slot, &value, 0});
    });
    source.parallel_for(entries_.size(), [&](size_t i) {
      Entry& e = entries_[i];
      const std::optional<std::string> text = compact_json(*e.value);
      if (!text.has_value()) return;  // left out (invalid UTF-8)
      ManifestWriter counter(/*count_only=*/true);
      counter.slot_entry(e.slot, *text);
      e.entry_bytes = counter.written();
    });
    for (const Entry& e : entries_) {
      if (e.entry_bytes == 0) continue;
      ++count_;
      bytes_ += e.entry_bytes;
    }
  }

  // The entries written, and their bytes in the manifest.
  uint64_t count() const { return count_; }
  uint64_t bytes() const { return bytes_; }

  // Calls put(slot, text) for every entry in slot order; stops at the first error it returns.
  template <typename Put>
  Result<void, IoError> write(Put&& put) const {
    std::vector<std::string> texts;
    std::vector<uint8_t> made;
    for (size_t begin = 0; begin < entries_.size();) {
      size_t end = begin;
      uint64_t batch = 0;
      while (end < entries_.size() && (end == begin || batch < kBatchBytes))
        batch += entries_[end++].entry_bytes;
      texts.assign(end - begin, std::string());
      made.assign(end - begin, 0);
      source_.parallel_for(end - begin, [&](size_t i) {
        const Entry& e = entries_[begin + i];
        if (e.entry_bytes == 0) return;
        std::optional<std::string> text = compact_json(*e.value);
        if (!text.has_value()) return;
        texts[i] = std::move(*text);
        made[i] = 1;
      });
      for (size_t i = begin; i < end; ++i) {
        if (entries_[i].entry_bytes == 0) continue;
        KOVA_CHECK(made[i - begin] != 0, "metadata text differs from its measure");
        KOVA_TRY(put(entries_[i].slot, texts[i - begin]));
      }
      begin = end;
    }
    return {};
  }

 private:
  static constexpr uint64_t kBatchBytes = uint64_t{4} << 20;
  struct Entry {
    uint32_t slot;
    const nlohmann::json* value;
    uint64_t entry_bytes;  // 0: left out
  };
  const CheckpointSource& source_;
  std::vector<Entry> entries_;
  uint64_t count_ = 0;
  uint64_t bytes_ = 0;
};

Result<void, IoError> write_footer(File& file, uint64_t at, uint64_t manifest_offset,
                                   uint64_t manifest_end) {
  const auto bytes = KovaFooter::make(manifest_offset, manifest_end).to_bytes();
  return file.write_at(at, bytes);
}

// The error of a checkpoint whose caller said not to commit it.
IoError given_up() { return IoError(IoErrorKind::kOther, std::string(msg::kCheckpointGivenUp)); }

// Cuts the data file back to the length it had before an appended checkpoint, unless dismissed
// once the new footer is durable: every failed step returns through it. Best effort (the file
// ends in a footer of the current manifest either way). Nothing is cut while an exception
// unwinds: a broken invariant stops the checkpoint where it stands.
class TruncateUnlessDismissed {
 public:
  TruncateUnlessDismissed(File& file, uint64_t length)
      : file_(file), length_(length), exceptions_(std::uncaught_exceptions()) {}
  TruncateUnlessDismissed(const TruncateUnlessDismissed&) = delete;
  TruncateUnlessDismissed& operator=(const TruncateUnlessDismissed&) = delete;
  ~TruncateUnlessDismissed() {
    if (armed_ && std::uncaught_exceptions() == exceptions_) (void)file_.truncate(length_);
  }

  void dismiss() { armed_ = false; }

 private:
  File& file_;
  const uint64_t length_;
  const int exceptions_;
  bool armed_ = true;
};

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

namespace {

// A KovaSnapshot seen as a checkpoint source.
class SnapshotSource final : public CheckpointSource {
 public:
  explicit SnapshotSource(const KovaSnapshot& snap)
      : snap_(snap), deleted_(SlotSet::from_values(snap.deleted)) {
    if (snap.hnsw_bytes) graph_.emplace().body = ByteSpan(*snap.hnsw_bytes);
  }
  size_t slot_count() const override { return snap_.vectors.size(); }
  std::optional<std::span<const float>> vector(uint32_t slot) const override {
    const auto& v = snap_.vectors[slot];
    if (!v.has_value()) return std::nullopt;
    return std::span<const float>(*v);
  }
  const SlotSet& deleted() const override { return deleted_; }
  void for_each_id(const std::function<void(std::string_view, uint32_t)>& fn) const override {
    for (const auto& [id, slot] : snap_.id_to_slot) fn(id, slot);
  }
  void for_each_metadata(
      const std::function<void(uint32_t, const nlohmann::json&)>& fn) const override {
    for (const auto& [slot, value] : snap_.metadata) fn(slot, value);
  }
  const BlobParts* graph() const override { return graph_ ? &*graph_ : nullptr; }
  bool write_metadata_index(const std::function<void(ByteSpan)>& out) const override {
    if (!snap_.metadata_index_bytes) return false;
    out(ByteSpan(*snap_.metadata_index_bytes));
    return true;
  }

 private:
  const KovaSnapshot& snap_;
  SlotSet deleted_;
  std::optional<BlobParts> graph_;
};

// One entry of the id map as the manifest stores it, borrowed from the source.
struct IdEntry {
  const char* id;
  uint32_t size;
  uint32_t slot;
  std::string_view view() const { return std::string_view(id, size); }
};

// The id map's entries ordered by id, one per id (the first the source names wins).
std::vector<IdEntry> ids_by_name(const CheckpointSource& source) {
  std::vector<IdEntry> ids;
  source.for_each_id([&](std::string_view id, uint32_t slot) {
    ids.push_back(IdEntry{id.data(), static_cast<uint32_t>(id.size()), slot});
  });
  std::stable_sort(ids.begin(), ids.end(),
                   [](const IdEntry& a, const IdEntry& b) { return a.view() < b.view(); });
  ids.erase(std::unique(ids.begin(), ids.end(),
                        [](const IdEntry& a, const IdEntry& b) { return a.view() == b.view(); }),
            ids.end());
  return ids;
}

// Writes a manifest's bytes to the file from `offset` on through a buffer of about 1 MiB,
// keeping their CRC-32.
class ManifestOut {
 public:
  static constexpr size_t kFlushBytes = size_t{1} << 20;
  ManifestOut(File& file, uint64_t offset) : file_(file), position_(offset) {
    // Room for what one entry adds past the mark, so the buffer does not double.
    writer_.buffer().reserve(kFlushBytes + (size_t{64} << 10));
  }

  ManifestWriter& writer() { return writer_; }
  // Writes the buffer out once it holds kFlushBytes.
  Result<void, IoError> maybe_flush() {
    if (writer_.buffer().size() < kFlushBytes) return {};
    return flush();
  }
  Result<void, IoError> flush() {
    std::vector<uint8_t>& buf = writer_.buffer();
    if (buf.empty()) return {};
    KOVA_TRY(file_.write_at(position_, buf));
    crc_.update(buf.data(), buf.size());
    position_ += buf.size();
    buf.clear();
    return {};
  }
  uint32_t crc() const { return crc_.value(); }

 private:
  File& file_;
  uint64_t position_;
  ManifestWriter writer_;
  Crc32 crc_;
};

}  // namespace

Result<void, IoError> KovaFile::checkpoint_from_snapshot(const KovaSnapshot& snapshot,
                                                         const std::function<bool()>& may_commit) {
  return checkpoint(SnapshotSource(snapshot), may_commit);
}

namespace {

// A fresh file is written on its own only when it saves at least this much, so that a small
// store is not rewritten on every other flush.
constexpr uint64_t kMinReclaimedBytes = uint64_t{1} << 20;

// Where the items of an image go: the kept vector locations, the new vectors of the slots
// after them, the graph, the manifest block and the footer.
struct ImagePlan {
  std::vector<NodeLocation> locations;
  size_t kept = 0;
  std::optional<NodeLocation> graph;
  uint64_t manifest_offset = 0;
  uint64_t manifest_size = 0;  // the manifest bytes, without their 8-byte header
  uint64_t manifest_end = 0;
  uint64_t length() const { return manifest_end + kFooterBytes; }
};

// Lays the image out from `position` on. `rest_size` is the size of the manifest bytes after
// its head (locations, max_slot, deleted), which does not depend on the layout. Without
// `keep_locations` only the sizes are worked out (the plan's locations stay empty).
ImagePlan plan_image(std::vector<NodeLocation> kept, size_t slots, uint64_t vector_bytes,
                     std::optional<uint64_t> graph_length, uint64_t position, uint32_t max_slot,
                     const SlotSet& deleted, uint64_t rest_size, bool keep_locations = true) {
  ImagePlan plan;
  plan.kept = kept.size();
  ManifestWriter head(/*count_only=*/true);
  head.count(std::max(slots, plan.kept) + (graph_length ? 1 : 0));
  for (const NodeLocation& loc : kept) head.location(loc);
  plan.locations = std::move(kept);
  if (keep_locations) plan.locations.reserve(std::max(slots, plan.kept) + 1);
  for (size_t s = plan.kept; s < slots; ++s) {
    const uint64_t offset = SegmentWriter::align(position);
    const NodeLocation loc{offset, static_cast<uint32_t>(vector_bytes), NodeKind::kVector};
    head.location(loc);
    if (keep_locations) plan.locations.push_back(loc);
    position = offset + vector_bytes;
  }
  if (graph_length) {
    plan.graph = NodeLocation{SegmentWriter::align(position), static_cast<uint32_t>(*graph_length),
                              NodeKind::kGraph};
    head.location(*plan.graph);
    if (keep_locations) plan.locations.push_back(*plan.graph);
    position = plan.graph->offset + plan.graph->length;
  }
  head.head_end(std::nullopt, max_slot, deleted);
  plan.manifest_size = head.written() + rest_size;
  plan.manifest_offset = SegmentWriter::align(position);
  plan.manifest_end = plan.manifest_offset + kManifestHeaderBytes + plan.manifest_size;
  return plan;
}

// What the manifest holds besides its head, taken from the source once.
struct ManifestBody {
  std::vector<IdEntry> ids;  // by id
  size_t id_count = 0;
  uint64_t size = 0;  // encoded bytes
};

}  // namespace

Result<void, IoError> KovaFile::checkpoint(const CheckpointSource& source,
                                           const std::function<bool()>& may_commit) {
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
  std::vector<NodeLocation> kept;
  if (tail_valid && !rewrite_all_vectors_) {
    for (const NodeLocation& loc : manifest_.node_locations)
      if (loc.kind == NodeKind::kVector) kept.push_back(loc);
  }
  const SlotSet& deleted = source.deleted();
  const size_t slots = source.slot_count();
  const uint32_t max_slot = slots == 0 ? 0 : static_cast<uint32_t>(slots - 1);
  const uint64_t deleted_count = deleted.cardinality();
  const uint64_t count = slots > deleted_count ? slots - deleted_count : 0;
  const std::map<std::string, uint64_t> config = checkpoint_config(count);
  const BlobParts* graph_bytes = source.graph();
  std::optional<uint64_t> graph_length;
  if (graph_bytes) {
    if (graph_bytes->size() > std::numeric_limits<uint32_t>::max())
      return unexpected(IoError(IoErrorKind::kInvalidInput, "blob larger than 4 GiB"));
    graph_length = graph_bytes->size();
  }
  // The metadata index is streamed from the source once measured.
  const std::optional<uint64_t> index_size = source.metadata_index_size();

  // The manifest's id maps and metadata are written from the source as they are encoded; the
  // handle keeps only what later checkpoints need. The manifest's length is needed before it
  // is written (its footer goes in first), so a first pass counts its bytes.
  ManifestBody body;
  body.ids = ids_by_name(source);
  body.id_count = body.ids.size();
  const MetadataTexts metadata(source, deleted);
  {
    ManifestWriter counter(/*count_only=*/true);
    counter.count(body.ids.size());
    for (const IdEntry& e : body.ids) counter.id_entry(e.view(), e.slot);
    // slot_to_id: one entry per slot, the smallest id when several name it.
    SlotSet named;
    uint64_t slot_entries = 0;
    ManifestWriter entries(/*count_only=*/true);
    for (const IdEntry& e : body.ids) {
      if (named.contains(e.slot)) continue;
      named.insert(e.slot);
      ++slot_entries;
      entries.slot_entry(e.slot, e.view());
    }
    counter.count(slot_entries);
    counter.add(entries.written());
    counter.count(metadata.count());
    counter.add(metadata.bytes());
    counter.index_start(index_size);
    counter.add(index_size.value_or(0));
    counter.config(config);
    body.size = counter.written();
  }

  // The appended layout: everything after the current end, so that no byte the current
  // footer names is written. The fresh layout: a new file's, after its creation block.
  const uint64_t append_from =
      std::max({old_length, uint64_t{kHeaderBytes}, data_end(kept).value_or(0)});
  ImagePlan plan = plan_image(std::move(kept), slots, vector_bytes, graph_length, append_from,
                              max_slot, deleted, body.size);
  KOVA_ASSIGN_OR_RETURN(const std::vector<uint8_t> created,
                        manifest_block(kHeaderBytes, KovaManifest()));
  // Only one plan holds its locations at a time.
  auto fresh_plan = [&](bool keep_locations) {
    return plan_image({}, slots, vector_bytes, graph_length, kHeaderBytes + created.size(),
                      max_slot, deleted, body.size, keep_locations);
  };
  const uint64_t fresh_length = fresh_plan(/*keep_locations=*/false).length();
  const bool use_fresh =
      fresh_file_requested_ ||
      (plan.length() > 2 * fresh_length && plan.length() - fresh_length >= kMinReclaimedBytes);
  if (use_fresh) {
    plan = ImagePlan();
    plan = fresh_plan(/*keep_locations=*/true);
  }
  if (plan.manifest_size > std::numeric_limits<uint32_t>::max())
    return unexpected(invalid_data("manifest larger than 4 GiB"));

  // The handle's manifest once the checkpoint is durable, but for the locations, which the
  // write reads from the plan: copies are made here, where a failure gives the checkpoint up,
  // so that taking them over later allocates nothing.
  KovaManifest next;
  next.max_slot = max_slot;
  next.deleted = deleted;
  next.config = config;

  // Writes the vectors, the graph and the manifest block of the plan into `out`.
  auto write_image = [&](File& out) -> Result<void, IoError> {
    {
      CoalescingWriter vectors(out);
      for (size_t s = plan.kept; s < slots; ++s) {
        const NodeLocation& loc = plan.locations[s];
        KOVA_ASSIGN_OR_RETURN(uint8_t* p,
                              vectors.reserve(loc.offset, static_cast<size_t>(vector_bytes)));
        const auto slot = static_cast<uint32_t>(s);
        const std::optional<std::span<const float>> v =
            deleted.contains(slot) ? std::nullopt : source.vector(slot);
        for (uint32_t i = 0; i < d; ++i, p += 4) {
          const float value = !v.has_value() || i >= v->size() ? 0.0f : (*v)[i];
          store_le<float>(p, value);
        }
      }
      KOVA_TRY(vectors.flush());
    }
    if (plan.graph) {
      SegmentWriter writer(out, plan.graph->offset);
      KOVA_ASSIGN_OR_RETURN(const NodeLocation written, writer.write_aligned(*graph_bytes));
      KOVA_CHECK(written == *plan.graph, "graph written where it was not planned");
    }
    // The bytes first, then the header that holds their length and CRC.
    ManifestOut manifest(out, plan.manifest_offset + kManifestHeaderBytes);
    ManifestWriter& w = manifest.writer();
    w.count(plan.locations.size());
    for (const NodeLocation& loc : plan.locations) {
      w.location(loc);
      KOVA_TRY(manifest.maybe_flush());
    }
    w.head_end(std::nullopt, max_slot, deleted);
    w.count(body.ids.size());
    for (const IdEntry& e : body.ids) {
      w.id_entry(e.view(), e.slot);
      KOVA_TRY(manifest.maybe_flush());
    }
    // The id entries are needed by id no longer: reordered in place by slot (the smallest id
    // of a slot first), they give slot_to_id.
    std::vector<IdEntry>& by_slot = body.ids;
    std::stable_sort(by_slot.begin(), by_slot.end(),
                     [](const IdEntry& a, const IdEntry& b) { return a.slot < b.slot; });
    by_slot.erase(std::unique(by_slot.begin(), by_slot.end(),
                              [](const IdEntry& a, const IdEntry& b) { return a.slot == b.slot; }),
                  by_slot.end());
    w.count(by_slot.size());
    for (const IdEntry& e : by_slot) {
      w.slot_entry(e.slot, e.view());
      KOVA_TRY(manifest.maybe_flush());
    }
    by_slot = {};
    w.count(metadata.count());
    KOVA_TRY(metadata.write([&](uint32_t slot, std::string_view text) {
      w.slot_entry(slot, text);
      return manifest.maybe_flush();
    }));
    Result<void, IoError> flushed;
    w.index_start(index_size);
    if (index_size) {
      uint64_t handed = 0;
      const bool whole = source.write_metadata_index([&](ByteSpan piece) {
        if (!flushed.has_value()) return;
        w.index_bytes(piece);
        handed += piece.size();
        flushed = manifest.maybe_flush();
      });
      KOVA_TRY(flushed);
      KOVA_CHECK(whole && handed == *index_size, "metadata index differs from its measure");
    }
    w.config(config);
    KOVA_CHECK(w.written() == plan.manifest_size, "manifest size differs from its plan");
    KOVA_TRY(manifest.flush());
    uint8_t header[kManifestHeaderBytes];
    store_le<uint32_t>(header, static_cast<uint32_t>(plan.manifest_size));
    store_le<uint32_t>(header + 4, manifest.crc());
    return out.write_at(plan.manifest_offset, ByteSpan(header, sizeof header));
  };

  if (use_fresh) {
    KOVA_TRY(write_fresh_file(created, write_image, plan.manifest_offset, plan.manifest_end,
                              may_commit));
    name_unsynced_ = true;
  } else {
    // A failure before the new footer is durable cuts the file back to where it ended.
    TruncateUnlessDismissed cut_back(file, old_length);
    // 2. The current manifest's footer at the new end.
    KOVA_TRY(write_footer(file, plan.length() - kFooterBytes, manifest_offset_, manifest_end_));
    // 3. Vectors, graph, manifest block; then everything is forced to disk.
    KOVA_TRY(write_image(file));
    KOVA_TRY(file.sync());
    if (may_commit && !may_commit()) return unexpected(given_up());
    // 4. The new footer takes over.
    KOVA_TRY(write_footer(file, plan.manifest_end, plan.manifest_offset, plan.manifest_end));
    KOVA_TRY(file.sync());
    cut_back.dismiss();
  }

  next.node_locations = std::move(plan.locations);
  manifest_ = std::move(next);
  stored_id_count_ = body.id_count;
  manifest_offset_ = plan.manifest_offset;
  manifest_end_ = plan.manifest_end;
  rewrite_all_vectors_ = false;
  fresh_file_requested_ = false;
  count_ = count;
  // The log is emptied only once the data file's name is durable: until then a power loss may
  // bring back the file the fresh one replaced, which needs the whole log. A failed sync is
  // tried again by every later checkpoint before it empties the log.
  if (name_unsynced_) {
    KOVA_TRY(fs_->sync_directory(kova_path_));
    name_unsynced_ = false;
  }
  KOVA_CHECK(file_ != nullptr, msg::kNoBackingFile.data());
  // The image is durable: the checkpoint has succeeded, whatever its last steps meet.
  finish_checkpoint();
  return {};
}

void KovaFile::finish_checkpoint() {
  // 5. The log: everything in it is now in the file. A log that cannot be emptied keeps its
  // entries, which an opening replays over the new image (as after a crash right here), and
  // the handle still counts them as changes, so that the next checkpoint empties it.
  try {
    const Result<void, IoError> emptied = [&]() -> Result<void, IoError> {
      KOVA_TRY(wal_.truncate());
      KOVA_TRY(wal_.append(WalEntry::checkpoint()));
      return wal_.sync();
    }();
    if (emptied.has_value()) changed_ = false;
  } catch (const std::bad_alloc&) {
  }
  // Only openings and snapshots read the map. A map that cannot be made now (the address space
  // is exhausted) is the error of the next snapshot; the next checkpoint maps the file again.
  map_error_.reset();
  try {
    Result<void, IoError> mapped = remap();
    if (!mapped.has_value()) map_error_ = std::move(mapped).error();
  } catch (const std::bad_alloc&) {
    map_error_ = IoError(IoErrorKind::kOutOfMemory, std::string(msg::kMapFailed));
  }
}

Result<void, IoError> KovaFile::write_fresh_file(
    ByteSpan creation_block, const std::function<Result<void, IoError>(File&)>& write_image,
    uint64_t manifest_offset, uint64_t manifest_end, const std::function<bool()>& may_commit) {
  const std::string path = fresh_file_path(kova_path_);
  // The fresh file is locked before it takes the data file's name, so the lock on the
  // database never lapses.
  auto written = [&]() -> Result<std::unique_ptr<File>, IoError> {
    KOVA_ASSIGN_OR_RETURN(std::unique_ptr<File> out, fs_->open(path, OpenMode::kCreateTruncate));
    KOVA_TRY(lock_exclusive(*out));
    // The header as it is, then what creating the file writes after it.
    std::vector<uint8_t> image(kHeaderBytes);
    KOVA_TRY(read_exact_at(*file_, 0, image));
    image.insert(image.end(), creation_block.begin(), creation_block.end());
    KOVA_TRY(out->write_at(0, image));
    KOVA_TRY(write_image(*out));
    KOVA_TRY(write_footer(*out, manifest_end, manifest_offset, manifest_end));
    KOVA_TRY(out->sync());
    if (may_commit && !may_commit()) return unexpected(given_up());
    KOVA_TRY(fs_->rename(path, kova_path_));
    return out;
  }();
  if (!written.has_value()) {
    (void)fs_->remove(path);
    return unexpected(std::move(written).error());
  }
  // The data file's name is the fresh file's now; the old file goes (and with it its lock).
  file_ = std::move(written).value();
  return {};
}

std::string KovaFile::fresh_file_path(const std::string& kova_path) {
  return kova_path + ".compact";
}

}  // namespace kovadb::kova
