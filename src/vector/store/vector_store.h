// VectorStore: one database or collection: its records, the vector index over them, the
// metadata index, and the settings every operation reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "src/common/error.h"
#include "src/common/function_ref.h"
#include "src/common/result.h"
#include "src/common/roaring.h"
#include "src/distance/ops.h"
#include "src/kova/file_system.h"
#include "src/kova/metadata.h"
#include "src/kova/wal.h"
#include "src/text/fusion.h"
#include "src/text/text_index.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/options.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/vector_index.h"

namespace kovadb::kova {
class KovaFile;
}  // namespace kovadb::kova
namespace kovadb::hnsw {
struct HNSWParams;
struct SegmentConfig;
}  // namespace kovadb::hnsw
namespace kovadb::store {

// The metadata a table holds at each slot, as the metadata index reads back its long terms.
struct TableMetadata {
  const RecordStore& table;
  const nlohmann::json* operator()(uint32_t slot) const {
    RecordRef record = table.record_at(slot);
    return record == nullptr ? nullptr : record->metadata.get();
  }
};

class GraphIndex;

// One hit returned by the store. `metadata` is never null: a copy of the record's metadata
// taken when the hit was returned, or, for a record stored without metadata, one empty JSON
// object that every such hit shares. It is immutable, so copies of a result share it.
struct SearchResult {
  std::string id;
  float distance = 0.0f;
  std::shared_ptr<const nlohmann::json> metadata;

  SearchResult();
  SearchResult(std::string hit_id, float hit_distance, std::shared_ptr<const nlohmann::json> meta);
};

using SearchResults = std::vector<SearchResult>;

// One fused hit of hybrid search, or one hit of a text search: the record id, its fused or
// BM25 score, and its metadata as in SearchResult (the shared empty object when no live record
// has the id or it has none).
struct HybridHit {
  std::string id;
  float score = 0.0f;
  std::shared_ptr<const nlohmann::json> metadata;
};

// One fused hit with the values each ranking gave its id, and its metadata as above.
using HybridSubscoreHit = std::pair<text::HybridResult, std::shared_ptr<const nlohmann::json>>;

// One text change queued on a store's text index: a deletion of the id's documents, then the
// addition of `text` when there is one.
struct TextChange {
  std::string id;
  std::optional<std::string> text;
  bool terms = false;  // `text` holds the document's terms (TextIndex::add_tokens), not a text
};

// The longest record id that text search accepts: the text index drops longer terms, so the
// document of a longer id could never be replaced or deleted.
inline constexpr size_t kMaxTextIdBytes = 65530;

// A record written with a text keeps a copy of it in its metadata object, under "text": the
// copy is what the log's replay reads back as the record's text.
// text_of: that copy (the string under "text" of a metadata object), or null when `metadata`
// holds none. Borrowed from `metadata`.
const std::string* text_of(const nlohmann::json* metadata);
// put_text: writes `text` as that copy into a metadata object, replacing what was under
// "text"; metadata that is not an object is left as it is.
void put_text(nlohmann::json& metadata, std::string_view text);
// Whether a metadata object holds anything under "text" (a write refuses such metadata given
// beside a text).
bool names_text(const nlohmann::json& metadata);

// The end of a text commit that a deletion makes with readers let in beside it (see
// VectorStore::text_commit_beside_readers()). Thread-safe.
class TextCommitBeside {
 public:
  // Returns once end() has been called.
  void wait();
  void end();

 private:
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;  // guarded by mutex_
};

// The store. It has no lock of its own: the owner (one database handle) guards it with a
// reader-writer lock, shared for the const operations (reads, searches, batch searches, whose
// pool threads read through the caller's hold) and exclusive for everything else.
//
// Owns its record table, vector index, metadata index and settings. Slots are append-only: a
// replaced or deleted record keeps its slot, marked deleted, and every write takes the next slot.
class VectorStore {
 public:
  ~VectorStore();
  VectorStore(VectorStore&&) noexcept;
  VectorStore& operator=(VectorStore&&) noexcept;
  VectorStore(const VectorStore&) = delete;
  VectorStore& operator=(const VectorStore&) = delete;

  // ---- writing (exclusive) ----

  // Inserts a record, or replaces the live record of the same id (which moves to a new slot).
  // Returns the record's slot. A vector of the wrong length or with a NaN or infinite component,
  // and in a persistent store a record the log cannot hold, is refused before anything is
  // written. A persistent store hands the log entry to the operating system before returning
  // (not synced: the next batch, delete or flush makes it durable against power loss).
  // A record written without a text has none: with a text index, a replacement queues the
  // deletion of the id's text document.
  Result<uint32_t, CoreError> set(std::string id, std::vector<float> vector,
                                  nlohmann::json metadata);
  // Writes many records, all checked before the first is written, and syncs the log. Items
  // whose id is live when the batch starts are replacements; the
  // result holds their new slots in batch order, then the slots of the new records in batch
  // order. A batch into a store without a vector index is indexed by one parallel segment
  // build; at least VectorIndex::kParallelInsertRecords new records are linked by the
  // parallel builder into the index the store has (segments or the single graph); other new
  // records are inserted one by one. Texts are treated as by set().
  Result<std::vector<uint32_t>, CoreError> set_batch(std::vector<Record> items);
  // set_batch() where item i carries the text texts[i] when that is given (`texts` is empty or
  // one per item): such items are refused as set_with_text() refuses them, with the rest of
  // the batch's checks and before anything is written. Once the batch is accepted, its log
  // entries are written and synced, then the records are written, then the text changes are
  // queued in batch order (a later item of an id wins, as if the items were written one by
  // one). A batch that fails before its texts are queued (its log refusing the entries, or
  // the heap running out while it links or indexes) changes nothing, in memory or in the log;
  // see queue_written_texts for a failure of the queueing. `between_records`, when given, is
  // called after each record that the batch writes on its own (replacements, and new records
  // that are inserted one by one rather than by a parallel build) and after each piece of new
  // records linked by the parallel builder, with the store consistent and the batch
  // part-written: a caller may let readers in there, provided nothing else changes the store
  // until the batch returns. It is called only once the batch's log entries are synced (a
  // persistent store's large batch syncs them beside its first records, and skips the calls
  // of the replacements written meanwhile), so that no reader sees a record the log may lose.
  Result<std::vector<uint32_t>, CoreError> set_batch_with_texts(
      std::vector<Record> items, std::span<const std::optional<std::string>> texts,
      const std::function<void()>& between_records = {});

  // Replaces the metadata of the live record at `slot` in place (no new slot, the vector index
  // is untouched), re-indexes the slot and, in a persistent store, logs the record again so
  // that the change survives the end of the process (handed to the operating system as by
  // set()). Metadata the log cannot hold is refused first. REQUIRES: record_store().is_live(slot).
  Result<void, CoreError> update_metadata(uint32_t slot, nlohmann::json metadata);

  // How a caller that serialises the store's users lets readers in while a deletion builds
  // its new vector index aside: called with the build, it runs it with readers (const calls:
  // searches and reads) let in beside it and every writer kept out, and returns once the build
  // has returned and the store is the caller's alone again. The readers see the deletions,
  // and the old index until the new one replaces it. When the deletion queued text drops, it
  // first commits them (as commit_text_index_for_search() would) through the same hook, while
  // the build starts: readers that do not use the text index go on beside that commit, and
  // text searches wait for it (text_commit_beside_readers()), so that they see the deletions
  // too, with nothing left to commit (after a failed commit they still find one pending). The
  // work handed over throws nothing.
  using ReadersBeside = std::function<void(const std::function<void()>& build)>;

  // Deletes the live records of the ids and returns how many were deleted. Ids that are not
  // live (or repeat within the list) are skipped. In a persistent store each deletion appends
  // its log entry and the log is forced to disk once, after the last of them, before the call
  // returns. When the deletions leave the index due for a rebuild (drop_dead_nodes_when_due),
  // the new index is built through `readers_beside` when that is given.
  Result<uint64_t, CoreError> delete_batch(std::span<const std::string> ids,
                                           const ReadersBeside& readers_beside = {});
  // Deletes the live records that have metadata matching `filter` (as count_matching() counts
  // them) and returns how many were deleted; a due rebuild as by delete_batch().
  Result<uint64_t, CoreError> delete_by_filter(const MetadataFilter& filter,
                                               const ReadersBeside& readers_beside = {});

  // Changes the vector and/or the metadata of the live record `id` (at least one is given).
  // A new vector is a full write of the record (new slot, indexed and logged as by set()) with
  // the new metadata, else the record's own (an empty object when it has none); metadata alone
  // is replaced in place by update_metadata(). Neither touches the id's text document. Errors,
  // checked in this order before anything
  // changes: "Vector with ID '{id}' not found", "Vector index {slot} does not exist or has been
  // deleted", "Slot {slot} not found", "Vector dimension mismatch: expected {}, got {}".
  Result<void, CoreError> update(std::string_view id, std::optional<std::vector<float>> vector,
                                 std::optional<nlohmann::json> metadata);
  // Changes the live record `id` together with its text: a full write (new slot) with the
  // given vector, else the record's own, and the given metadata, else the record's own (an
  // empty object when it has none), holding the text's copy (put_text). With a text index it
  // is written as by set_with_text(), without one as by set(). Errors, checked in this order
  // before anything changes: "Vector with ID '{id}' not found", given metadata that names
  // "text" ("Cannot provide both 'text' parameter and 'metadata.text' - use one or the
  // other"), then those of set_with_text() or set().
  Result<void, CoreError> update_with_text(std::string_view id,
                                           std::optional<std::vector<float>> vector,
                                           std::optional<nlohmann::json> metadata,
                                           std::string_view text);

  // ---- text (exclusive) ----

  // Gives the store a text index when it has none (with one, nothing changes and `buffer_mb`
  // is not applied). The writer's budget is `buffer_mb`, else the options' `text_search`, else
  // 50, in units of 1,000,000 bytes. In memory the index is held in memory; a persistent store
  // opens the index in its text-index directory (text_index_directory()) or makes a new one
  // aside (pending_text_index_directory()) and renames it into place as the last step. On
  // failure the store keeps no text index (it can try again) and the directories the call made
  // are removed again; the renamed index stays only where the disk refuses moving it aside
  // again, and the next opening then has text search.
  Result<void, CoreError> enable_text_search_with_config(std::optional<uint64_t> buffer_mb);
  // Writes a record with its text: once every check has passed, queues the replacement of the
  // id's text document, then writes the record as set() does. Refused before anything is
  // written or queued: a store without text index ("Text search not enabled. Call
  // enable_text_search() first."), an id longer than kMaxTextIdBytes, then whatever set()
  // refuses, and in a persistent store a text the log cannot carry (a text that is not the
  // string under "text" of the metadata object is logged beside it, up to 64 MiB). Once the
  // record is written the call succeeds: a text writer that cannot take the document leaves it
  // to the next commit (queue_kept_text). The text becomes searchable at the next flush().
  Result<uint32_t, CoreError> set_with_text(std::string id, std::vector<float> vector,
                                            std::string_view text, nlohmann::json metadata);
  // Makes the texts written so far visible to text searches, without a checkpoint: when
  // something was queued since the last successful commit, syncs the log, then commits the
  // text index (durably). A failed commit leaves searches on the last commit, and its error is
  // kept until a commit succeeds (flush() returns it and leaves the log whole meanwhile). The
  // writer may have dropped texts it had queued, so the next commit first replaces it and
  // queues again every text change the last successful commit may lack: in a persistent store
  // those of the log (what opening does), in memory those queued since that commit.
  // Nothing without a text index (nothing is queued then).
  Result<void, CoreError> commit_text_index();
  // The commit that comes before a text search: commit_text_index(), whose failure the search
  // does not report (the search reads the last commit). After a failed commit it is tried
  // again only once kTextCommitRetryInterval has passed since the failure, so that searches
  // do not each pay for a commit that keeps failing; flush() always tries.
  void commit_text_index_for_search();
  static constexpr std::chrono::milliseconds kTextCommitRetryInterval{1000};
  // The bytes of text changes an in-memory store notes between commits (their texts, ids and
  // entries) past which the write that crosses it commits the text side once it has noted all
  // its changes, as a text search would: the note of what a commit may have to queue again
  // stays this small, besides one write's changes, whatever number of texts is written without
  // a search or a flush (while commits succeed).
  static constexpr size_t kTextJournalBytes = size_t{4} << 20;
  // Whether commit_text_index() has work: something was queued since the last successful
  // commit (which stays so after a failed one). A text search reads the last commit, so it
  // needs only a shared hold when this is false. Always false without a text index.
  bool text_commit_pending() const { return text_changed_; }
  // While a deletion commits its texts' drops with readers let in beside the commit (see
  // ReadersBeside): what ends once the commit has ended and the store is the deletion's again;
  // else null. A text search that finds a commit pending and this set must not search (the
  // text index is being committed) nor make the commit itself (it would wait for the whole
  // deletion): it releases its hold of the store, waits for the end, and looks again.
  std::shared_ptr<TextCommitBeside> text_commit_beside_readers() const {
    return text_commit_beside_;
  }

  // Replaces whatever vector index the store has by segments built in parallel from the live
  // records ("Segment rebuild failed: {}" leaves the store unchanged). Without live records it
  // does nothing.
  Result<void, CoreError> rebuild_index();
  // rebuild_index() when the store has no vector index and at least kMinIndexedRecords live
  // records; else nothing.
  Result<void, CoreError> ensure_index_ready();
  static constexpr uint32_t kMinIndexedRecords = 101;
  // Whether ensure_index_ready() would build: no vector index yet and at least
  // kMinIndexedRecords live records. A caller holding only a shared hold probes with this first
  // and takes the exclusive hold only when it is true.
  bool index_build_due() const;

  // Rebuilds the vector index from the live records once the linked nodes of deleted and
  // replaced records make up the rebuild share (kRebuildDeadShare) of its linked nodes (an
  // index of at least kMinRebuiltNodes of them, with live records left); else nothing. Every
  // write (set, set_batch, update, and delete_batch when it deleted something) calls it once
  // it has succeeded, and stands whatever the rebuild does: the new index is built aside, so a
  // failed build (an error, the heap or the address space running out, a broken invariant)
  // leaves the old one, which still answers every search, and a later write tries again. The index
  // keeps its form (segments in memory, a graph with a node per slot, its parameters kept); a
  // persistent store's segments become the graph its next checkpoint would build from them.
  // With `readers_beside` the build and the release of the old index run through it, and only
  // the swap excludes readers.
  void drop_dead_nodes_when_due(const ReadersBeside& readers_beside = {});
  // A search walks through the dead nodes it meets, so its width grows by linked / live:
  // measured on 100,000 x 128 (queries per CPU-second over those of a fresh index of the live
  // records), 0.73x-0.75x at 20 % dead, 0.65x at 35 %, 0.56x-0.57x at 40 %, 0.45x-0.50x at
  // 50 %. A rebuild at 40 % costs about 1.5 node insertions for every deletion since the last.
  static constexpr double kRebuildDeadShare = 0.4;
  // Smaller indexes are never rebuilt for their dead nodes: a search of them is cheap
  // whatever its width, and one with few live records is an exact scan.
  static constexpr uint64_t kMinRebuiltNodes = 1000;
  // For benchmarks and tests that measure an index full of dead nodes: a share above 1 keeps
  // every dead node.
  void set_rebuild_dead_share(double share) { rebuild_dead_share_ = share; }

  // ---- reading (shared) ----

  // Whether `id` names a live record.
  bool contains(std::string_view id) const { return record_store_.get(id) != nullptr; }
  // The number of live records that have metadata matching `filter` (a record stored without
  // metadata never matches).
  uint64_t count_matching(const MetadataFilter& filter) const;
  // Copies of the live record's id, vector and metadata (an empty JSON object when it has
  // none), or nothing when the id is not live.
  std::optional<Record> get(std::string_view id) const;
  // The ids of the live records in increasing slot order.
  std::vector<std::string> ids() const;
  // Copies of the live records in increasing slot order; a record stored without metadata
  // comes with the JSON null.
  std::vector<Record> items() const;

  // ---- searching (shared) ----

  // The k nearest live records, ascending by distance, restricted by `filter` when one is given
  // and to distances <= max_distance when that is given. REQUIRES: k > 0, ef (when given) >= k,
  // max_distance (when given) not negative.
  Result<SearchResults, CoreError> search_with_options_readonly(
      std::span<const float> query, uint64_t k, const MetadataFilter* filter,
      std::optional<uint64_t> ef, std::optional<float> max_distance) const;
  // Raw hits of the unfiltered search with the given ef (>= k), ascending by distance: live
  // records only, min(k, live count) of them, so that replaced and deleted records do not eat
  // into k (the index is asked for k and ef scaled by its node count over the live count and
  // widens while short; the exact scan answers when it is cheaper or the index falls short).
  Result<std::vector<RawHit>, CoreError> knn_search_ef(std::span<const float> query, uint64_t k,
                                                       uint64_t ef) const;
  // The live hits among the index's `fetch` nearest with width ef, at most k; the exact scan
  // when none is live while live records exist.
  Result<std::vector<RawHit>, CoreError> live_index_hits(std::span<const float> query, uint64_t k,
                                                         uint64_t fetch, uint64_t ef) const;
  // Exact scan of the live records by the store's metric.
  Result<std::vector<RawHit>, CoreError> knn_search_brute_force(std::span<const float> query,
                                                                uint64_t k) const;
  // The filtered search: the metadata index answers the filter when it can, else every
  // candidate record is tested.
  Result<SearchResults, CoreError> knn_search_with_filter_ef_readonly(
      std::span<const float> query, uint64_t k, const MetadataFilter& filter,
      std::optional<uint64_t> ef) const;
  // Maps raw hits to results in their order, dropping deleted, out-of-range and empty slots
  // and, when `max_distance` is given, hits farther than it (NaN included). Each result copies
  // its record's metadata once.
  SearchResults hits_to_results(std::span<const RawHit> hits,
                                std::optional<float> max_distance = std::nullopt) const;

  // The raw search of the single graph alone with width `ef`, for timing diagnostics: nothing
  // when the store holds no single graph.
  std::optional<Result<std::vector<RawHit>, CoreError>> single_graph_search(
      std::span<const float> query, uint64_t k, uint64_t ef) const;
  // Whether the single graph keeps SQ8 codes; false without a single graph.
  bool single_graph_quantized() const;

  // The outcome of one query of a batch search, and the hook that takes each as soon as it is
  // ready: called once per query, with its index, on the pool thread that searched it (so on
  // several threads at once).
  using BatchOutcome = Result<SearchResults, CoreError>;
  using BatchDone = std::function<void(size_t query, BatchOutcome outcome)>;
  // Searches every query (no filter, no distance bound) on the data-parallel pool. Entry i is
  // query i's results or its error; the batch as a whole never fails. Each pool thread takes
  // the next query in order, one at a time, so that the outcomes come about in query order.
  std::vector<BatchOutcome> search_batch_with_metadata(std::span<const std::vector<float>> queries,
                                                       uint64_t k,
                                                       std::optional<uint64_t> ef) const;
  // The same, handing each outcome to `done` as soon as its query is searched; returns once
  // every query has been handed over.
  void search_batch_with_metadata(std::span<const std::vector<float>> queries, uint64_t k,
                                  std::optional<uint64_t> ef, const BatchDone& done) const;

  // ---- text and hybrid search (shared; the text side reads the last commit) ----

  // The text index's best hits for `query` (at most `limit`), best first, each with its
  // metadata as attach_metadata() gives it. The texts written since the last commit are not
  // searched: a caller commits first (commit_text_index_for_search(), under an exclusive hold)
  // when text_commit_pending(). "Text search not enabled. Call enable_text_search() first."
  // without a text index, then the text index's errors as they come. Several threads may
  // search at once.
  Result<std::vector<HybridHit>, CoreError> search_text(std::string_view query,
                                                        uint64_t limit) const;

  // Fuses a vector ranking and a text ranking by weighted reciprocal rank fusion (alpha, 0.5
  // when absent, weighs the vector side; rrf_k defaults to 60) and returns the first k fused
  // hits with metadata, best first. Without a filter each side gives 2k candidates: the
  // unfiltered vector search with ef = max(2k, ef_search), and the text search as it comes.
  // With one, each gives 4k: the filtered vector search, and the text hits whose live record
  // has metadata matching the filter. Errors, in this order: "Query vector dimension {} does
  // not match store dimension {}", "Text search not enabled. Call enable_text_search() first.",
  // then those of the vector search and of the text search as they come. REQUIRES: k > 0.
  Result<std::vector<HybridHit>, CoreError> hybrid_search_with_rrf_k(
      std::span<const float> query, std::string_view query_text, uint64_t k,
      std::optional<float> alpha, std::optional<uint64_t> rrf_k) const;
  Result<std::vector<HybridHit>, CoreError> hybrid_search_with_filter_rrf_k(
      std::span<const float> query, std::string_view query_text, uint64_t k,
      const MetadataFilter& filter, std::optional<float> alpha,
      std::optional<uint64_t> rrf_k) const;
  // The same, each hit also carrying the id's BM25 score (keyword) and distance (semantic)
  // among the candidates, each absent when that side did not list the id.
  Result<std::vector<HybridSubscoreHit>, CoreError> hybrid_search_with_subscores(
      std::span<const float> query, std::string_view query_text, uint64_t k,
      std::optional<float> alpha, std::optional<uint64_t> rrf_k) const;
  Result<std::vector<HybridSubscoreHit>, CoreError> hybrid_search_with_filter_subscores(
      std::span<const float> query, std::string_view query_text, uint64_t k,
      const MetadataFilter& filter, std::optional<float> alpha,
      std::optional<uint64_t> rrf_k) const;
  // Each hit with a copy of its live record's metadata (the shared empty object when no live
  // record has the id or the record has none); no hit is dropped, the order is kept.
  std::vector<HybridHit> attach_metadata(std::vector<std::pair<std::string, float>> hits) const;
  std::vector<HybridSubscoreHit> attach_metadata_to_hybrid_results(
      std::vector<text::HybridResult> hits) const;
  // The metadata a result carries for the live record `id`: a copy, or the shared empty
  // object when no live record has the id or it has none.
  std::shared_ptr<const nlohmann::json> result_metadata_of(std::string_view id) const;

  // Removes the tombstoned slots and numbers the live records contiguously in their old order,
  // then rebuilds the metadata index and the vector index (segments) for the new numbering.
  // Returns the number of slots removed. On a rebuild failure the store has no vector index
  // (searches scan) and the error is returned.
  Result<uint64_t, CoreError> compact();
  // Renumbers the single graph's nodes in breadth-first order; 0 without a single graph.
  // Errors: the graph wrapper's "Optimization failed: {}", passed on unchanged.
  Result<uint64_t, CoreError> optimize();
  // Copies the live records of `other` whose ids this store does not hold (metadata indexed),
  // then rebuilds the vector index. Returns the number copied. "Dimension mismatch: self={},
  // other={}" when the dimensions differ; merging a store into itself copies nothing. When
  // `other` has a text index, this store gets one too and each copied record brings its
  // document's text (TextIndex::indexed_texts(), or the string under "text" of its metadata
  // object where that indexes alike); texts `other` has queued are committed first, which is
  // all the call changes of `other`. A source without a text index brings the strings under
  // "text" of its metadata objects, queued when this store has a text index. Every copy is
  // checked first (the log's limits, and a failed commit of `other`'s texts, now or since it
  // was opened, refuse the call before anything changes); a persistent store then logs the copies
  // with their texts as one batch (synced once) before it takes them in, so that a failed append or
  // sync changes nothing in memory and a crash keeps whole records, each with its text. A failed
  // rebuild keeps the copies (searches scan) and is reported; a text writer that cannot take
  // their texts fails nothing: they reach the text index at the next commit (queue_kept_text).
  Result<uint64_t, CoreError> merge_from(VectorStore& other);

  // ---- persistence (exclusive) ----

  // Makes a persistent store durable: the text index is committed as by commit_text_index(),
  // then its dimension, graph parameters and metric go into the
  // data file's values in effect, and a checkpoint writes the records, the graph and the
  // metadata index and empties the log. The text engine's commit runs while the checkpoint
  // writes, and the checkpoint takes effect only once it succeeded: a failed text commit,
  // this one or an earlier one, is the flush's error and leaves the data file and the log
  // as they were. Nothing is written when nothing changed since the last checkpoint. An
  // in-memory store has only its text index to commit.
  Result<void, CoreError> flush();

  // Opens the store at `path` (its files are named by kova::database_paths), creating an
  // empty data file when there is none: the last checkpoint, then the log entries after it,
  // then the stored graph and metadata index when they still cover every slot (else rebuilt).
  // `fs` defaults to the real file system. A new data file is refused while the text-index
  // directory holds anything: the new database would take an earlier one's texts for its own.
  // A text index that fails to open does not keep the records from opening: the store opens
  // without it and keeps its error (text_index_error()), which the text calls return. While
  // the log holds texts, no flush empties it then: a text index that opens again later gets
  // them back.
  // `text_directory` wraps the text index's directory (tests); the store keeps it for every
  // later opening of the text index.
  static Result<VectorStore, CoreError> open(const std::string& path,
                                             kova::FileSystem* fs = nullptr,
                                             const text::DirectoryWrapper& text_directory = {});
  // open(), then fixes the dimension when the stored data leaves it 0.
  static Result<VectorStore, CoreError> open_with_dimensions(const std::string& path,
                                                             uint64_t dimensions,
                                                             kova::FileSystem* fs = nullptr);
  // An existing store (the path or its data file exists) is opened as by open(); of the
  // options only the dimension (when the stored one is 0) and ef_search apply. Otherwise a
  // new store is made from all of them.
  static Result<VectorStore, CoreError> open_with_options(const std::string& path,
                                                          const VectorStoreOptions& options,
                                                          kova::FileSystem* fs = nullptr);

  // ---- state ----

  // The data file of a persistent store; null in memory.
  const kova::KovaFile* storage() const { return storage_.get(); }
  kova::KovaFile* mutable_storage() { return storage_.get(); }
  const std::optional<std::string>& path() const { return path_; }
  bool is_persistent() const { return storage_ != nullptr; }

  // The vector index: segments, a single graph, or none (searches then scan).
  bool has_vector_index() const { return index_ != nullptr; }
  const VectorIndex* vector_index() const { return index_.get(); }
  // The segments or the single graph behind the vector index, for tests and diagnostics; null
  // when the index has the other form or there is none.
  const hnsw::SegmentManager* segments() const;
  const hnsw_index::HNSWIndex* hnsw_index() const;
  // Makes `index` the single graph, replacing any vector index (with null, drops the index).
  // REQUIRES: it has one node per slot.
  void set_hnsw_index(std::unique_ptr<hnsw_index::HNSWIndex> index);

  const RecordStore& record_store() const { return record_store_; }
  RecordStore& mutable_record_store() { return record_store_; }
  const kova::MetadataIndex& metadata_index() const { return metadata_index_; }
  kova::MetadataIndex& mutable_metadata_index() { return metadata_index_; }

  uint32_t dimensions() const { return record_store_.dimensions(); }
  uint32_t len() const { return record_store_.live_count(); }
  uint64_t m() const { return m_; }
  uint64_t ef_construction() const { return ef_construction_; }
  uint64_t ef_search() const { return ef_search_; }
  // Sets the store's default search width (any value, 0 included) and the single graph's,
  // when there is one.
  void set_ef_search(uint64_t ef_search);
  float oversample() const { return oversample_; }
  bool rescore() const { return rescore_; }
  bool quantization() const { return quantization_; }
  distance::DistanceMetric metric() const { return metric_; }
  std::optional<uint64_t> text_search() const { return text_search_; }
  // The text index, once text search is enabled; null before.
  bool has_text_index() const { return text_index_ != nullptr; }
  const text::TextIndex* text_index() const { return text_index_.get(); }
  text::TextIndex* mutable_text_index() { return text_index_.get(); }
  // The error of a text index that failed to open with the store (a damaged one, or one that
  // met a passing error such as too many open files): returned by every call that needs the
  // text index, enabling it included. Null otherwise.
  const CoreError* text_index_error() const {
    return text_open_error_.has_value() ? &*text_open_error_ : nullptr;
  }
  // The error of the last text commit, while no later one has succeeded; null otherwise.
  const CoreError* text_commit_error() const {
    return text_error_.has_value() ? &*text_error_ : nullptr;
  }
  // The writer budget (MB) the text index was opened with; nothing without a text index.
  std::optional<uint64_t> text_index_buffer_mb() const { return text_index_buffer_mb_; }

 private:
  friend struct VectorStoreOptions;
  friend class VectorStoreTestPeer;

  // What a write has changed so far, for taking it back whole when a later step fails
  // (vector_store_write.cc).
  class WriteUndo;
  // The texts of a large batch, handed to the text writer while its records are linked
  // (vector_store_write.cc).
  class TextHandOff;
  VectorStore();

  // The metadata a result carries: a copy of the record's, or one shared empty object.
  static std::shared_ptr<const nlohmann::json> result_metadata(const RecordView& record);
  static const std::shared_ptr<const nlohmann::json>& empty_result_metadata();
  // Makes `index`, opened with a writer budget of `buffer_mb`, the store's text index.
  void adopt_text_index(text::TextIndex index, uint64_t buffer_mb);
  // The directory of a persistent store's text index (kova::database_paths). REQUIRES: path_.
  std::string text_index_directory() const;
  // Where enable_text_search_with_config() makes a new text index before it renames it into
  // place; an opening removes what a refused call left there. REQUIRES: path_.
  std::string pending_text_index_directory() const;
  // The file system of the text index's directory itself: text_files_, else POSIX.
  kova::FileSystem& text_files() const;
  // The candidates of the hybrid searches (vector_store_hybrid.cc), in rank order. With a filter,
  // the text side gives the best text hits among the records the filter matches.
  Result<text::Ranking, CoreError> hybrid_vector_ranking(std::span<const float> query, uint64_t k,
                                                         const MetadataFilter* filter) const;
  Result<text::Ranking, CoreError> hybrid_text_ranking(std::string_view query_text, uint64_t k,
                                                       const MetadataFilter* filter) const;
  // The checks every hybrid search makes first: the query's dimension, then the text index.
  Result<void, CoreError> check_hybrid_query(std::span<const float> query) const;
  // The body of the hybrid searches, with a filter or without one (null): the checks, both
  // candidate rankings, their fusion with sub-scores (hybrid_hits drops them) and metadata.
  Result<std::vector<HybridSubscoreHit>, CoreError> hybrid_subscore_hits(
      std::span<const float> query, std::string_view query_text, uint64_t k,
      const MetadataFilter* filter, std::optional<float> alpha,
      std::optional<uint64_t> rrf_k) const;
  Result<std::vector<HybridHit>, CoreError> hybrid_hits(std::span<const float> query,
                                                        std::string_view query_text, uint64_t k,
                                                        const MetadataFilter* filter,
                                                        std::optional<float> alpha,
                                                        std::optional<uint64_t> rrf_k) const;
  // Persistence helpers (vector_store_persist.cc). REQUIRES for the first two: storage_.
  // Takes the figures of the data file's manifest that changed_since_checkpoint() compares;
  // called whenever the manifest is replaced (opening, creation, a checkpoint).
  void note_stored_manifest();
  bool changed_since_checkpoint() const;
  // The text half of flush(), which comes before any checkpoint: commit_text_index(), and
  // the error kept from an earlier failed commit is returned too. Nothing without a text
  // index.
  Result<void, CoreError> commit_texts_for_checkpoint();
  // The data-file half of flush(): the values in effect, then a checkpoint when something
  // changed since the last one. Nothing in memory. `may_commit` as for KovaFile::checkpoint.
  Result<void, CoreError> checkpoint(const std::function<bool()>& may_commit = {});
  // flush() of a persistent store with texts to commit: the text engine's commit runs on a
  // thread of its own while the checkpoint writes the data file, and the checkpoint's new
  // footer goes in only once that commit succeeded, so the order on disk is the one of
  // commit_texts_for_checkpoint() then checkpoint().
  Result<void, CoreError> flush_beside_text_commit();
  // commit_text_index() in its three steps: what comes before the engine's commit (the log
  // made durable, a lost writer's texts queued again), the commit, and what follows it (the
  // bookkeeping of a success or a failure, whose error it returns).
  Result<void, CoreError> prepare_text_commit();
  Result<void, CoreError> finish_text_commit(Result<void, CoreError> committed);
  void fix_opened_dimension(uint64_t dimensions);
  // The serialised single graph for a checkpoint; nothing when the store holds none.
  // The node block is borrowed from the graph (valid while the store is unchanged).
  Result<std::optional<BlobParts>, CoreError> serialized_graph() const;
  // Turns segments into the single graph, so that a checkpoint stores a graph that opening
  // takes as it is: the graph of the largest segment gets a node for every slot it lacks on
  // the parallel builder (live ones linked, dead ones unlinked) and is renumbered so that node
  // i is slot i; without a usable segment the graph is built over the whole table. Dead slots
  // the kept graph links stay in it as a replaced record's node does. Nothing without segments.
  Result<void, CoreError> merge_segments_into_graph();
  // Keeps the stored graph when it still has one node per slot, else rebuilds one over the
  // table (or has none without live records).
  Result<void, CoreError> load_or_rebuild_graph(std::unique_ptr<GraphIndex> stored);

  // What a write does to the text document of its id.
  enum class TextWrite : uint8_t {
    kKeep,           // leaves it as it is (the edits of update())
    kDropOnReplace,  // a record without a text: a replacement deletes the old document
    kReplace,        // a record with a text: the document becomes that text
  };
  // The single write behind set(), set_with_text() and update(): every check, then the text
  // change (`text` is read for kReplace only), then the record.
  Result<uint32_t, CoreError> write_record(std::string id, std::vector<float> vector,
                                           nlohmann::json metadata, TextWrite change,
                                           std::string_view text);
  // The refusals of a write with a text that come before set()'s own checks.
  Result<void, CoreError> check_text_id(std::string_view id) const;
  // What the write records in its log entry for the id's text, given whether it replaces a
  // live record: refuses, in a persistent store, a text the log cannot carry.
  Result<kova::WalText, CoreError> text_effect(TextWrite change, bool replaces,
                                               std::string_view text,
                                               const nlohmann::json* metadata) const;
  // Queues the change `effect` describes on the text index (none for a kept text). Once a
  // commit has failed the writer is not used until the next commit replaces it (which queues
  // the change again); an in-memory store notes every change in text_journal_ as well.
  Result<void, CoreError> queue_text(std::string_view id, const kova::WalText& effect,
                                     std::string_view text);
  // The steps of queue_text. The first hands the change to the text writer and touches
  // nothing else (the writer takes changes beside searches, so a batch's texts may be handed
  // while its graph is built).
  Result<void, CoreError> hand_text_to_writer(std::string_view id, const kova::WalText& effect,
                                              std::string_view text) const;
  // The journal entries of the changes (one per change, empty for a kept text) with room for
  // them in text_journal_, in memory with a text index; none otherwise. Made before the write
  // they belong to changes anything, so that noting them once it is kept cannot fail.
  std::vector<TextChange> prepare_text_notes(std::span<const std::string_view> ids,
                                             std::span<const kova::WalText> effects,
                                             std::span<const std::string_view> texts);
  // Notes the change as uncommitted; in memory `note` (its prepared entry) goes into the
  // journal, allocating nothing.
  void note_text_change(const kova::WalText& effect, TextChange* note);
  // Commits the text side when the journal is past kTextJournalBytes, as a text search would;
  // never throws (what fails gives up the writer).
  void commit_text_journal_when_full();
  // Whether a commit for a search waits still: the last one failed less than
  // kTextCommitRetryInterval ago.
  bool text_commit_retry_waits() const;
  // "Text search not enabled. ..." without a text index, or the error it failed to open with.
  CoreError text_unavailable() const;
  // What commit_text_index() does before its commit after a failed one: replaces the writer
  // and queues again, in order, every text change of the log (persistent) or of text_journal_.
  Result<void, CoreError> requeue_uncommitted_texts();
  std::chrono::steady_clock::time_point now() const;

  // Refuses new records of a batch that the writing path for them would refuse (the parallel
  // build when the store has no vector index), before anything is written.
  Result<void, CoreError> check_new_records(std::span<Record* const> fresh) const;
  // Makes room in the table for the records, so that appending them moves nothing.
  void reserve_records(std::span<Record* const> fresh);
  // Appends the records to the table and indexes their metadata; their slots go to `out`.
  Result<void, CoreError> append_records(std::span<Record* const> fresh, std::vector<uint32_t>& out,
                                         WriteUndo& undo);
  // The new records of a batch, checked by check_new_records: their slots are appended to `out`.
  // Fewer than VectorIndex::kParallelInsertRecords are written and indexed one at a time, more
  // in pieces of about equal size of at most VectorIndex::kParallelPieceRecords, each linked on the
  // parallel builder; each record or piece is followed by `between_records`, whose error ends
  // the write.
  Result<void, CoreError> write_new_records(std::span<Record* const> fresh,
                                            FunctionRef<Result<void, CoreError>()> between_records,
                                            std::vector<uint32_t>& out, WriteUndo& undo);
  // Copies the records at `slots` of `source` (live, of ids this store does not hold, of its
  // dimension; their ids take `id_bytes`) into the table and indexes their metadata, after
  // `log` appended their log entries (a persistent store only). One write: a failure (an
  // error, or a throw from an exhausted heap) takes it back whole, the log entries included.
  Result<void, CoreError> write_copies(const RecordStore& source, std::span<const uint32_t> slots,
                                       size_t id_bytes, FunctionRef<Result<void, CoreError>()> log);
  // The new records of a batch into a store without vector index: one parallel build.
  Result<void, CoreError> write_new_records_parallel(std::span<Record* const> fresh,
                                                     std::vector<uint32_t>& out, WriteUndo& undo);
  // The checks of a record that a persistent store makes before anything is written: the
  // log's readers accept ids of at most 65536 bytes, 1048576 vector values and 16 MiB of
  // metadata, so a longer one would be acknowledged and then lost at replay. Returns the
  // metadata's JSON text for the log entry (empty without metadata, and always in memory).
  Result<std::string, CoreError> loggable_metadata(std::string_view id, size_t dimension,
                                                   const nlohmann::json* metadata) const;
  // The same for every item of a batch, in batch order; from kParallelLoggableItems items on,
  // on the data-parallel pool.
  Result<std::vector<std::string>, CoreError> loggable_batch(std::span<const Record> items) const;
  static constexpr size_t kParallelLoggableItems = 1024;
  // Appends the insert entry of a record that is not written yet (buffered), as log_insert
  // does for a written one. REQUIRES: storage_.
  Result<void, CoreError> log_record(std::string_view id, std::span<const float> vector,
                                     std::string_view metadata_text, const kova::WalText& text);
  // Queues the text changes of a write that is in place, as queue_kept_text does, in order.
  // The text engine cannot take back what it has queued, so this comes after everything else
  // of the write.
  void queue_written_texts(std::span<const std::string_view> ids,
                           std::span<const kova::WalText> effects,
                           std::span<const std::string_view> texts, std::span<TextChange> notes);
  // Queues one text change of a kept write. The write stays as it is whatever happens here:
  // when the text writer refuses the change (its threads failed a file call) or the heap runs
  // out, the writer is given up as after a failed commit, the failure is kept in text_error_,
  // and the next commit replaces the writer and queues every uncommitted change again (the
  // log's on disk, which no checkpoint empties until then; text_journal_'s in memory).
  // `note` is the change's entry from prepare_text_notes (null where it made none).
  void queue_kept_text(std::string_view id, const kova::WalText& effect, std::string_view text,
                       TextChange* note);
  // Marks the writer lost and keeps `error` as the text side's failure (the first one wins).
  void give_up_text_writer(CoreError error);
  // The same for a throw `e` (an exhausted heap keeps its own message); throws nothing.
  void give_up_text_writer_after(const std::exception& e);
  // Appends the insert entry of the record at `slot` with the metadata text that
  // loggable_metadata gave and what the write did to the id's text (buffered).
  // REQUIRES: storage_.
  Result<void, CoreError> log_insert(uint32_t slot, std::string_view metadata_text,
                                     const kova::WalText& text);
  // Hands the log's buffered bytes to the operating system (no sync), so that an acknowledged
  // single write survives the end of the process. REQUIRES: storage_.
  Result<void, CoreError> hand_log_to_os();

  Result<void, CoreError> check_query(std::span<const float> query) const;
  // The raw hits of knn_search_with_filter_ef_readonly.
  Result<std::vector<RawHit>, CoreError> filtered_hits(std::span<const float> query, uint64_t k,
                                                       const MetadataFilter& filter,
                                                       std::optional<uint64_t> ef) const;
  // Refuses a vector that the index it is about to enter would refuse (graph dimension, NaN or
  // infinite components), with the message that index gives, before anything is written.
  Result<void, CoreError> precheck_indexed_vector(std::span<const float> vector) const;
  // Inserts the vector of the record at `slot` into the vector index, if any; `old_slot` is
  // the slot of the record it replaces.
  Result<void, CoreError> index_vector(uint32_t slot, std::optional<uint32_t> old_slot);
  // The configuration of the segment managers the store makes.
  hnsw::SegmentConfig segment_config(uint64_t dims) const;
  // Segments over every live record in slot order (the first index of a store), or empty
  // ones.
  Result<std::unique_ptr<VectorIndex>, hnsw::HNSWError> build_segments_from_live() const;
  Result<std::unique_ptr<VectorIndex>, hnsw::HNSWError> make_empty_segments() const;
  // The rebuild of drop_dead_nodes_when_due(): the new index, built aside from the store as
  // it is (const, so that readers may search the old index meanwhile), then its installation.
  Result<std::unique_ptr<VectorIndex>, CoreError> build_without_dead_nodes() const;
  Result<void, CoreError> rebuild_without_dead_nodes(const ReadersBeside& readers_beside);
  // The commit of a deletion's text drops before its rebuild: commit_text_index_for_search()
  // with the engine's commit run through `readers_beside` and text_commit_beside_ set
  // meanwhile; the log sync before it and the bookkeeping after it keep the store to itself.
  void commit_text_index_beside_readers(const ReadersBeside& readers_beside);
  // Indexes the metadata of the record at `slot` (nothing when it has none).
  void index_metadata(uint32_t slot);
  // The ids of the live records that have metadata matching `filter`, in slot order.
  std::vector<std::string> matching_ids(const MetadataFilter& filter) const;
  // The slots of `candidates` whose live record has metadata matching `filter`.
  SlotSet matching_candidates(const MetadataFilter& filter, const SlotSet& candidates) const;
  // The slot set a filtered search selects from, or nothing for the per-record test.
  std::optional<SlotSet> search_slots(const MetadataFilter& filter) const;
  // Calls f(slot) for each live record that has metadata matching `filter`, in slot order.
  void for_each_matching(const MetadataFilter& filter, FunctionRef<void(uint32_t)> f) const;

  // Members that own resources are released in reverse declaration order: the record table,
  // the vector index, the metadata index, the data file, the path, and last the text index.
  std::unique_ptr<text::TextIndex> text_index_;  // null until text search is enabled
  std::optional<std::string> path_;              // the path a persistent store was opened with
  std::unique_ptr<kova::KovaFile> storage_;      // data file, lock and log; null in memory
  kova::MetadataIndex metadata_index_;
  std::unique_ptr<VectorIndex> index_;  // segments, a single graph, or null
  RecordStore record_store_;

  std::optional<uint64_t> text_search_;
  // Whether an add or a delete was queued on the text index since its last successful commit.
  bool text_changed_ = false;
  // The failure of the last text commit (or of the queueing of a write's texts, or of the
  // replayed texts at opening), until a commit succeeds: the texts queued since the last
  // checkpoint are safe only in the log meanwhile, which flush() does not empty.
  std::optional<CoreError> text_error_;
  // Set by that failure: the writer may have lost queued texts, so the next commit replaces it
  // and queues every uncommitted text change again (requeue_uncommitted_texts()).
  bool text_writer_lost_ = false;
  // When the last commit failed, by clock_.
  std::chrono::steady_clock::time_point text_failed_at_;
  // Set while a deletion commits beside readers (text_commit_beside_readers()).
  std::shared_ptr<TextCommitBeside> text_commit_beside_;
  // The clock of the retry interval; null for the steady clock (tests set their own).
  std::function<std::chrono::steady_clock::time_point()> clock_;
  // In memory, where no log keeps them: the text changes queued since the last successful
  // commit, in order.
  std::vector<TextChange> text_journal_;
  size_t text_journal_bytes_ = 0;  // of text_journal_, as kTextJournalBytes counts them
  // The error of a text index that failed to open with the store (text_index_error()).
  std::optional<CoreError> text_open_error_;
  // Whether the log holds text changes that the text index, which failed to open, lacks: those
  // replayed at the opening, and every deletion, replacement or text logged since. Checkpoints
  // then leave the log as it is (they only sync it), for the next opening that has the index.
  bool log_keeps_texts_ = false;
  // Wraps the text index's directory whenever it is opened (tests); empty otherwise.
  text::DirectoryWrapper text_directory_;
  // Makes, renames and removes the text index's directory (tests); null for POSIX.
  kova::FileSystem* text_files_ = nullptr;
  std::optional<uint64_t> text_index_buffer_mb_;
  // Of the data file's manifest, as note_stored_manifest() took them: the slots stored with a
  // vector, and whether a graph is stored.
  size_t stored_vector_slots_ = 0;
  bool stored_graph_ = false;
  // Node count at which a mutable segment the store makes is frozen: the segments'
  // kDefaultSegmentCapacity (tests lower it).
  uint64_t segment_capacity_ = 100000;
  uint64_t m_ = kDefaultM;
  uint64_t ef_construction_ = kDefaultEfConstruction;
  uint64_t ef_search_ = kDefaultEfSearch;
  float oversample_ = 1.0f;
  double rebuild_dead_share_ = kRebuildDeadShare;
  bool rescore_ = false;
  bool quantization_ = false;
  distance::DistanceMetric metric_ = distance::DistanceMetric::kL2;
};

// A graph with one node per slot of `records`, in slot order, built on the parallel builder:
// the nodes of slots in `deleted` or in the table's own deleted set, and of empty slots, are
// never linked (no search reaches them). M is
// raised to 16, ef_construction and ef_search to 100; the capacity is the live count, raised
// to 10000. With `quantization` the graph keeps SQ8 codes (L2 only).
Result<hnsw_index::HNSWIndex, CoreError> rebuild_hnsw_with_slots(
    const RecordStore& records, const SlotSet& deleted, uint64_t dimensions, uint64_t m,
    uint64_t ef_construction, uint64_t ef_search, distance::DistanceMetric metric,
    bool quantization);
// The same graph with exactly `params` (validated by the caller), its search width left at
// the wrapper's default.
Result<hnsw_index::HNSWIndex, CoreError> build_graph_with_slots(
    const RecordStore& records, const SlotSet& deleted, uint64_t dimensions,
    const hnsw::HNSWParams& params, distance::DistanceMetric metric, bool quantization);

}  // namespace kovadb::store
