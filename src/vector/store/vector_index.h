// VectorIndex: what the store asks of its vector index, whatever form the index takes
// (segments, or one graph with a node per slot), and the exact scoring both forms share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/common/bytes.h"
#include "src/common/error.h"
#include "src/common/result.h"
#include "src/common/roaring.h"
#include "src/distance/ops.h"

namespace kovadb::hnsw {
class SegmentManager;
}  // namespace kovadb::hnsw
namespace kovadb::hnsw_index {
class HNSWIndex;
}  // namespace kovadb::hnsw_index

namespace kovadb::store {

class MetadataFilter;
class RecordStore;

// A (slot, distance) pair as the index paths return it. The slot may name a deleted or empty
// slot; the store drops those.
struct RawHit {
  uint64_t slot = 0;
  float distance = 0.0f;
};

// A filtered search: the k nearest records the filter selects. The slots selected are those
// in `bitmap` when the metadata index answered the filter, else those whose record's metadata
// matches `filter`. `records` is the store's table; it outlives the call.
struct FilteredQuery {
  std::span<const float> query;
  uint64_t k = 0;
  uint64_t ef = 0;
  const MetadataFilter& filter;
  const SlotSet* bitmap = nullptr;
  const RecordStore& records;
  distance::DistanceMetric metric = distance::DistanceMetric::kL2;
};

// The store's vector index. Node ids of the index map to record slots; every hit carries the
// slot. No lock of its own: the store's lock guards it (shared for the const members, which
// may run on many threads at once, exclusive for the others).
class VectorIndex {
 public:
  virtual ~VectorIndex() = default;

  // A batch of at least this many new records is linked on the parallel builder, into
  // whichever form the index has; smaller ones are inserted one by one.
  static constexpr size_t kParallelInsertRecords = 1000;
  // The store links a larger batch into an index in pieces of at most this many records,
  // letting waiting readers in between them.
  static constexpr size_t kParallelPieceRecords = 10000;

  // ---- writing ----

  // Refuses a vector that insert() would refuse, with the message it would give, before
  // anything is written.
  virtual Result<void, CoreError> check_vector(std::span<const float> vector) const = 0;
  // Adds the vector of the record at `slot`, the next slot of the table. `replaced` is the
  // slot of the record it replaces, when it replaces one.
  virtual Result<void, CoreError> insert(uint32_t slot, std::span<const float> vector,
                                         std::optional<uint32_t> replaced) = 0;
  // Adds the new records at `slots` (consecutive, the last of the table) of `records`, as
  // insert() does one by one (on the parallel builder from kParallelInsertRecords on).
  // REQUIRES: every vector passed check_vector().
  virtual Result<void, CoreError> insert_batch(const RecordStore& records,
                                               std::span<const uint32_t> slots) = 0;
  // The record at `slot` was deleted. Searches drop deleted slots themselves; the index only
  // repairs what would otherwise lead a search astray.
  virtual void mark_deleted(uint32_t slot) = 0;
  // The default search width of a store, for an index that keeps its own.
  virtual void set_ef_search(uint64_t ef_search) = 0;
  // Renumbers the nodes for locality of search; the node count, or nothing when the index
  // has no node order to improve.
  virtual Result<std::optional<uint64_t>, CoreError> optimize() = 0;

  // ---- taking back a failed write ----
  // begin_undo() starts recording what the following inserts and deletions change;
  // roll_back() restores the index as it was at begin_undo() (searches then find what they
  // found there), keep() ends the recording and keeps the changes. REQUIRES: begin_undo()
  // when not recording, the others when recording.
  virtual void begin_undo() = 0;
  virtual void roll_back() = 0;
  virtual void keep() = 0;

  // ---- searching ----

  // Nodes held, deleted ones included.
  virtual uint64_t node_count() const = 0;
  // Nodes a search can meet: node_count() less the nodes held for slots that were already
  // dead when the index was built, which were never linked (a graph with a node per slot holds
  // one for every slot). Every live record has a linked node, so linked_count() less the live
  // count is the number of dead nodes a walk wades through.
  virtual uint64_t linked_count() const = 0;
  // Whether no vector was ever indexed.
  virtual bool empty() const = 0;
  // Whether the index scores SQ8 codes (so its distances are approximate).
  virtual bool quantized() const = 0;
  // The k nearest nodes with search width ef, ascending by distance, in the form the index
  // reports distances. REQUIRES: k <= node_count(), k <= ef.
  virtual Result<std::vector<RawHit>, CoreError> search(std::span<const float> query, uint64_t k,
                                                        uint64_t ef) const = 0;
  // The filtered search, ascending by distance.
  virtual Result<std::vector<RawHit>, CoreError> filtered_search(const FilteredQuery& q) const = 0;
  // ceil(oversample k) candidates of search(), rescored by their exact Euclidean distance
  // from the record table, ascending, at most k.
  Result<std::vector<RawHit>, CoreError> search_rescored(std::span<const float> query, uint64_t k,
                                                         uint64_t ef, float oversample,
                                                         const RecordStore& records) const;

  // ---- persisting ----

  // Whether the index is a graph that every checkpoint should store (a store opened without
  // a stored graph then has a checkpoint to write).
  virtual bool always_stored() const = 0;
  // The serialised graph a checkpoint stores for this index over `records`, or nothing when
  // this index has no graph that opening could take as its single graph.
  virtual Result<std::optional<BlobParts>, CoreError> stored_graph(
      const RecordStore& records) const = 0;

  // ---- diagnostics and tests ----

  // The raw search of the single graph, for timing diagnostics; nothing for other forms.
  virtual std::optional<Result<std::vector<RawHit>, CoreError>> single_graph_search(
      std::span<const float> /*query*/, uint64_t /*k*/, uint64_t /*ef*/) const {
    return std::nullopt;
  }
  // The structures behind the index, for tests; null when the index has another form.
  virtual const hnsw::SegmentManager* segment_manager() const { return nullptr; }
  virtual const hnsw_index::HNSWIndex* single_graph() const { return nullptr; }
};

// Distance from the query to a stored vector by `metric`, in the form a full-precision graph
// reports it (Euclidean for L2).
float exact_distance(distance::DistanceMetric metric, std::span<const float> query,
                     std::span<const float> vector);

// Keeps the k nearest of `hits`, sorted ascending by distance (NaN after every number), the
// lower slot first on equal distances.
void keep_nearest(std::vector<RawHit>& hits, uint64_t k);

// Whether a filtered search of width ef over a graph of `nodes` nodes scores the `matches`
// records of a filter's slot set exactly instead of walking the graph: at most 20 k matches,
// or fewer than a walk that reaches as far among them as width ef among all nodes would score.
bool scores_filter_exactly(uint64_t matches, uint64_t nodes, uint64_t k, uint64_t ef);

// The k nearest live records of `records` by exact_distance(metric, query, vector), ascending,
// the lower slot first on equal distances: every live record, or only the live members of
// `members` when given (slots beyond the table are left out). Each record is read once, in
// slot order.
std::vector<RawHit> exact_nearest_live(distance::DistanceMetric metric,
                                       std::span<const float> query, const RecordStore& records,
                                       const SlotSet* members, uint64_t k);

// A filter's slot set less the deleted slots and those beyond the table, as one bit per slot:
// a filtered walk tests every node it meets, and a bit test costs far less than two bitmap
// lookups. Made container by container, about a word operation per 64 slots.
class DenseSlotFilter {
 public:
  DenseSlotFilter(const RecordStore& records, const SlotSet& bitmap);

  bool operator()(uint32_t slot) const {
    return slot < slots_ && ((words_[slot >> 6] >> (slot & 63)) & 1) != 0;
  }
  // The number of slots that pass.
  uint64_t count() const;

 private:
  size_t slots_;
  std::vector<uint64_t> words_;
};

// The filtered search by exact scoring of every live record the filter selects: the k
// nearest, ascending, the lower slot first on equal distances. "Query dimension mismatch:
// expected {}, got {}" against the table's dimension.
Result<std::vector<RawHit>, CoreError> filtered_exact_scan(const FilteredQuery& q);

}  // namespace kovadb::store
