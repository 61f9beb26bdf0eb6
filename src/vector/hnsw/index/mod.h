// hnsw::HNSWIndex: one hierarchical navigable small-world graph over vectors of one dimension
// and one metric: sequential insertion with the neighbour-selection heuristic, layered k-NN
// search with exact re-scoring, entry-point repair on deletion and breadth-first renumbering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/common/bytes.h"
#include "src/common/result.h"
#include "src/compression/scalar.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index/query_buffers.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/types.h"

namespace kovadb::hnsw {

using distance::DistanceMetric;

// Owns its node storage, entry point, parameters, level-generator state and metric.
// Thread-safety: const operations (search, distance_exact, the layer search) only read the
// graph and may run concurrently, each thread in its own scratch; insert, mark_deleted
// and optimize_cache_locality need exclusive access (the owner's lock).
class HNSWIndex {
 public:
  using PreparedQuery = compression::scalar::PreparedQuery;

  // An empty graph. REQUIRES: params.validate() succeeded; storage is empty and was made with
  // params.m and params.max_level levels.
  HNSWIndex(NodeStorage storage, HNSWParams params, DistanceMetric metric);
  // An empty graph with a new full-precision or SQ8 storage; refuses invalid parameters with
  // InvalidParams.
  static Result<HNSWIndex, HNSWError> make(size_t dims, const HNSWParams& params,
                                           DistanceMetric metric, bool sq8);
  // A populated graph (parallel build, serialised form).
  static HNSWIndex from_parts(NodeStorage storage, std::optional<uint32_t> entry_point,
                              const HNSWParams& params, uint64_t rng_state, DistanceMetric metric);

  // A copy of the graph whose storage has room for `nodes` nodes in all.
  HNSWIndex copy_with_room(size_t nodes) const {
    return from_parts(storage_.copy_with_room(nodes), entry_point_, params_, rng_state_, metric_);
  }

  HNSWIndex(HNSWIndex&&) noexcept = default;
  HNSWIndex& operator=(HNSWIndex&&) noexcept = default;

  // ---- insertion ----

  // Inserts one vector and returns its node id; the node's slot field is its id.
  Result<uint32_t, HNSWError> insert(std::span<const float> vector);
  // Appends a node that is never linked: level 0, no neighbour list and never the entry point,
  // so no search or insertion reaches it. For the dead slots of a graph whose node ids are
  // slots. Returns its node id; the node's slot field is its id.
  Result<uint32_t, HNSWError> insert_unlinked(std::span<const float> vector);
  // Links an allocated node whose vector, slot and level are stored. REQUIRES: an entry point.
  Result<void, HNSWError> insert_into_graph(uint32_t node, std::span<const float> vector,
                                            uint8_t level);
  // The neighbour-selection heuristic over (distance, id) candidates in ascending distance.
  Result<std::vector<uint32_t>, HNSWError> select_neighbors_heuristic_with_distances(
      std::span<const Candidate> candidates, size_t limit) const;
  // Measures each id from `base`, sorts, and applies the heuristic.
  Result<std::vector<uint32_t>, HNSWError> select_neighbors_heuristic(std::span<const float> base,
                                                                      std::span<const uint32_t> ids,
                                                                      size_t limit) const;
  // One step of the level generator: advances `state` (64-bit LCG) and maps its upper 32 bits
  // to a level in [0, max_level - 1].
  static uint8_t draw_level(uint64_t& state, float ml, uint8_t max_level);

  // ---- search ----

  // The k nearest nodes as (slot, exact distance), ascending; fewer when the graph is small.
  Result<std::vector<SearchResult>, HNSWError> search(std::span<const float> query, size_t k,
                                                      size_t ef) const;
  // Same, into `out` (its capacity is reused: a warm thread does not allocate).
  Result<void, HNSWError> search_into(std::span<const float> query, size_t k, size_t ef,
                                      std::vector<SearchResult>& out) const;
  // search_into, but a trained SQ8 storage is measured by its dequantised vectors instead of
  // the SQ8 estimate: the hits and distances a full-precision copy of those vectors would give,
  // without holding one. The same as search_into on any other storage.
  Result<void, HNSWError> search_dequantized_into(std::span<const float> query, size_t k, size_t ef,
                                                  std::vector<SearchResult>& out) const;
  // Checks k, ef, the query length and its values in that order; reports whether the graph is
  // empty (no node or no entry point).
  Result<bool, HNSWError> validate_search_params(std::span<const float> query, size_t k,
                                                 size_t ef) const;
  // One layer search from the given entry points; node ids in ascending layer distance. Uses
  // the SQ8 estimate when the storage is trained.
  Result<std::vector<uint32_t>, HNSWError> search_layer_mono(std::span<const float> query,
                                                             std::span<const uint32_t> entry_points,
                                                             size_t ef, uint8_t level) const;
  // The distance a hit reports: Euclidean for L2, cosine distance, negated dot; in trained
  // SQ8 mode the square root of the estimate (negative estimates count as 0).
  Result<float, HNSWError> distance_exact(std::span<const float> query, uint32_t node) const;

  // Building blocks shared with the other search paths. The layer search works in `walk` and
  // leaves its result, ascending by (distance, id), in `nearest`. `q_norm` is
  // query_norm(query), computed once per search or insertion. `prepared` (may be null)
  // switches layer distances to the SQ8 estimate.
  Result<void, HNSWError> search_layer_internal(LayerWalkState& walk, std::span<const float> query,
                                                float q_norm, const PreparedQuery* prepared,
                                                std::span<const uint32_t> entry_points, size_t ef,
                                                uint8_t level,
                                                std::vector<Candidate>& nearest) const;
  // Fills `out` with the query's SQ8 form when the storage is trained; false otherwise.
  bool prepare_query(std::span<const float> query, PreparedQuery& out) const;
  // The query's squared norm when the metric is cosine (the one metric that reads it), else 0.
  float query_norm(std::span<const float> query) const;
  // distance_exact with the query's norm and SQ8 form at hand; `dequantized` holds a node's
  // vector where it has to be dequantised. REQUIRES: `prepared` is the query's form from
  // prepare_query, null when that gives none.
  Result<float, HNSWError> distance_exact_with(std::span<const float> query, float q_norm,
                                               const PreparedQuery* prepared, uint32_t node,
                                               std::vector<float>& dequantized) const;

  // ---- deletion and renumbering ----

  // Repairs the entry point when `node` is it: the highest-level other node that has a link
  // (lowest id on ties), else none; a node without links is never made the entry point (it may
  // be an unlinked node, and every node inserted after the first has links). Nodes keep their
  // links.
  Result<void, HNSWError> mark_deleted(uint32_t node);
  Result<void, HNSWError> mark_deleted_batch(std::span<const uint32_t> nodes);
  // mark_deleted for the node whose slot field is `slot` (node ids and slots differ after
  // optimize_cache_locality; only the entry point matters here).
  Result<void, HNSWError> mark_deleted_slot(uint32_t slot);
  // Renumbers the nodes in breadth-first order over level 0 from the entry point (unreached
  // nodes after, by id); the entry point becomes node 0. Reports the node count. Without an
  // entry point: EmptyIndex. When the new array cannot be allocated the graph is unchanged.
  Result<size_t, HNSWError> optimize_cache_locality();

  // ---- filtered search (defined in index/search.cc; include index/search.h) ----
  // The k nearest nodes whose slot passes `predicate`, as (slot, exact distance) ascending.
  // `unlinked` nodes of the graph were never linked (no walk reaches them) and fail the
  // predicate: the search plans by the passing share among the others. `passing`, when the
  // caller knows it, is how many nodes pass (the share is sampled otherwise: SIZE_MAX).
  // `leave_exact`, when given, is for a caller that scores the passing records faster from a
  // set of its own: where the search would score every passing node exactly (by its plan, or
  // after a walk that gave up or ended short of k), it sets *leave_exact and returns no hits.
  // Instantiated for the predicate types of index/search.h.
  template <typename Predicate>
  Result<std::vector<SearchResult>, HNSWError> search_with_filter(
      std::span<const float> query, size_t k, size_t ef, const Predicate& predicate,
      size_t unlinked = 0, size_t passing = SIZE_MAX, bool* leave_exact = nullptr) const;
  // One layer of the walk that scores only passing nodes; node ids in ascending distance.
  template <typename Predicate>
  Result<std::vector<uint32_t>, HNSWError> search_layer_with_filter_mono(
      std::span<const float> query, std::span<const uint32_t> entry_points, size_t ef,
      uint8_t level, const Predicate& predicate) const;
  // Fills `out` with up to `limit` unvisited passing nodes among the node's neighbours at
  // `level` and, through each failing neighbour, that neighbour's neighbours. May repeat ids.
  template <typename Predicate>
  void collect_matching_neighbors_acorn1(uint32_t node, uint8_t level,
                                         const LayerSearchState& visited,
                                         const Predicate& predicate, size_t limit,
                                         std::vector<uint32_t>& out) const;
  // Keeps, in order, the hits whose slot passes.
  template <typename Predicate>
  static void post_filter(std::vector<SearchResult>& hits, const Predicate& predicate);

  // ---- serialised form (defined in index/serialize.cc) ----
  // The whole graph as one self-contained blob.
  Result<std::vector<uint8_t>, HNSWError> to_bytes() const;
  // The same bytes in parts; the body is the node block, borrowed until the graph next changes.
  Result<BlobParts, HNSWError> to_parts() const;
  // Reads a blob from untrusted bytes; refuses truncated, malformed and inconsistent ones
  // with a Storage or Serialization error.
  static Result<HNSWIndex, HNSWError> from_bytes(std::span<const uint8_t> bytes);

  // ---- state ----
  const NodeStorage& storage() const { return storage_; }
  NodeStorage& mutable_storage() { return storage_; }
  std::optional<uint32_t> entry_point() const { return entry_point_; }
  const HNSWParams& params() const { return params_; }
  uint64_t rng_state() const { return rng_state_; }
  DistanceMetric metric() const { return metric_; }
  size_t len() const { return storage_.len(); }

 private:
  // The search into `out`: validation, then the walk in the calling thread's buffers, by the
  // SQ8 estimate when `estimates` is set and the storage is trained.
  Result<void, HNSWError> search_checked(std::span<const float> query, size_t k, size_t ef,
                                         bool estimates, std::vector<SearchResult>& out) const;
  Result<void, HNSWError> search_impl(std::span<const float> query, size_t k, size_t ef,
                                      bool estimates, std::vector<SearchResult>& out) const;

  // Node distances of the heuristic: the metric between a "source" vector and a node, or the
  // SQ8 estimate when the storage is trained. prepare_source and load_source set s.norm (and
  // s.prepared); load_source gives node a's vector, dequantised into s.source in SQ8 mode.
  Result<std::span<const float>, HNSWError> load_source(SourceScratch& s, uint32_t a) const;
  void prepare_source(SourceScratch& s, std::span<const float> source) const;
  Result<float, HNSWError> source_distance(SourceScratch& s, std::span<const float> source,
                                           uint32_t node) const;
  // The neighbour rule over the node distances above (see neighbor_rule.h). The first read
  // failure is kept in `error` and rejects every candidate from then on.
  struct SourceRule {
    const HNSWIndex& index;
    SourceScratch& scratch;
    mutable std::optional<HNSWError> error;
    bool keeps(const Candidate& c, std::span<const uint32_t> chosen) const;
  };
  // The heuristic into `selection`.
  Result<void, HNSWError> heuristic(SourceScratch& s, neighbor_rule::Selection& selection,
                                    std::span<const Candidate> candidates, size_t limit) const;
  // Prunes the list `ids` measured from `base` into `selection`. REQUIRES: base does not view
  // s.source or s.other.
  Result<void, HNSWError> prune(SourceScratch& s, neighbor_rule::Selection& selection,
                                std::span<const uint32_t> ids, std::span<const float> base,
                                size_t limit) const;
  // Links node q, whose vector is x, at levels 0 to `level`, in the calling thread's buffers.
  Result<void, HNSWError> link_node(uint32_t q, std::span<const float> x, uint8_t level);

  NodeStorage storage_;
  std::optional<uint32_t> entry_point_;
  HNSWParams params_;
  uint64_t rng_state_ = 0;
  DistanceMetric metric_ = DistanceMetric::kL2;
};

}  // namespace kovadb::hnsw
