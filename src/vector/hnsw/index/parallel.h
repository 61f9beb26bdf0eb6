// ParallelBuilder: builds one HNSW graph over a whole batch of vectors, the first nodes on the
// calling thread and the rest concurrently on the shared data-parallel pool, coordinated by
// one-byte per-node locks, an atomic entry point and an atomic "inserted" bit per node.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/atomic_bitvec.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index/mod.h"
#include "src/vector/hnsw/index/neighbor_rule.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/types.h"

namespace kovadb::hnsw {

class NodeLocks;

// Holds the full-precision vectors of the batch (its own copy, or the caller's array when that
// is contiguous; in SQ8 mode every distance of the build reads them, in full precision only
// until the node records hold them, which the distances then read), the levels, the per-node
// locks, the inserted bits and the graph under construction. Extending a full-precision graph
// copies no stored vector and keeps per stored node only its lock, a kept count and (cosine)
// its norm. One builder serves one build and ends in into_index().
//
// Every node's lists, at every level, are read and written only under that node's lock (a
// back-link holds the two locks of the pair, lower id first). The node storage keeps each
// node's upper-level lists in an entry of its own that only allocate_node creates, so growing
// one node's lists (the entry point receiving lists above its own level) touches nothing
// another node's lock guards.
//
// Thread-safety: build() runs the concurrent phase itself; insert_into_graph and
// search_layer_with_distances may be called from many threads at once once every node is
// allocated (that is what build() does); everything else is single-threaded.
class ParallelBuilder {
 public:
  // Nodes inserted one after another on the calling thread before the concurrent phase.
  static constexpr size_t kSequentialNodes = 512;
  static constexpr uint32_t kNoEntry = 0xFFFFFFFFu;

  // An empty builder: an empty node storage (SQ8 when `quantized`) with `dims`, params.m and
  // params.max_level levels. REQUIRES: params.validate() succeeded.
  ParallelBuilder(size_t dims, const HNSWParams& params, DistanceMetric metric, bool quantized);
  // A builder that adds nodes to `graph`: its nodes keep their lists, levels, slots and entry
  // point, the level draws continue from its generator state, and its storage mode (full
  // precision or SQ8) stays.
  explicit ParallelBuilder(HNSWIndex graph);
  ~ParallelBuilder();
  ParallelBuilder(const ParallelBuilder&) = delete;
  ParallelBuilder& operator=(const ParallelBuilder&) = delete;

  // Checks every vector (length, finite values; the first offender decides and nothing is
  // built), allocates every node and draws its level in batch order, inserts the first
  // kSequentialNodes nodes on the calling thread and the rest on the pool. The first failure
  // of the concurrent phase stops the distribution of further nodes and is returned.
  // Nodes i with unlinked[i] != 0 are allocated (level 0, their vector and slot stored) but
  // never linked: no list names them and they are never the entry point; the others are linked
  // as above, in batch order. A shorter `unlinked` leaves the remaining nodes linked.
  // REQUIRES: called once, on an empty builder.
  Result<void, HNSWError> build(std::vector<std::vector<float>> vectors,
                                std::span<const uint8_t> unlinked = {});
  // The same over vectors the caller keeps: when they lie one after another in one array (as a
  // record table holds them) the build reads them there, else it copies them once. REQUIRES:
  // the vectors stay unchanged until into_index().
  Result<void, HNSWError> build_in_place(std::span<const std::span<const float>> vectors,
                                         std::span<const uint8_t> unlinked = {});
  // Adds the batch to the graph the builder was made from, as build() does for an empty one:
  // every vector is checked first, the new nodes get the next ids and their levels in batch
  // order, and are linked (the first ones on the calling thread while the graph holds fewer
  // than kSequentialNodes nodes, the rest on the pool). Existing nodes are scored from their
  // stored vectors: read in place in full precision (the builder then keeps per existing node
  // only a few bytes, and copies no vector); in SQ8 mode each dequantised into a copy the
  // first time the build reads it, so the work grows with what the batch's walks reach rather
  // than with the graph. Each new node's slot is its id, as HNSWIndex::insert gives it. New nodes i
  // with unlinked[i] != 0 are allocated but never linked, as in build(). The vectors are read
  // during the call only. REQUIRES: called once, on a builder made from a graph.
  Result<void, HNSWError> extend(std::span<const std::span<const float>> vectors,
                                 std::span<const uint8_t> unlinked = {});

  // Links one allocated node into the graph (greedy descent, candidate search per level,
  // heuristic, back-links with pruning). With check_inserted, nodes whose inserted bit is
  // clear are neither scored, expanded nor used as starting points.
  Result<void, HNSWError> insert_into_graph(uint32_t node, uint8_t level, bool check_inserted);

  // One layer search over the calling thread's build buffers; (distance, node) pairs in
  // ascending distance (NaN last).
  std::vector<Candidate> search_layer_with_distances(std::span<const float> query,
                                                     std::span<const uint32_t> entry_points,
                                                     size_t ef, uint8_t level,
                                                     bool check_inserted) const;

  // The neighbour-selection heuristic over candidates in ascending distance to the base.
  std::vector<uint32_t> select_neighbors_heuristic_with_distances(
      std::span<const Candidate> candidates, size_t m) const;
  // Measures every id from node `base`, sorts ascending, then applies the heuristic.
  std::vector<uint32_t> select_neighbors_heuristic(uint32_t base, std::span<const uint32_t> ids,
                                                   size_t m) const;

  // A neighbour list with the number of its leading ids the selection rule kept (the rest is
  // the fill); kUnknownKept when the list was not written by the rule (too few candidates, or
  // appended to since).
  static constexpr uint16_t kUnknownKept = neighbor_rule::kUnknownKept;
  struct KeptList {
    std::vector<uint32_t> ids;
    uint16_t kept = kUnknownKept;
  };
  // select_neighbors_heuristic, also reporting how many ids the rule kept.
  KeptList select_neighbors_kept(uint32_t base, std::span<const uint32_t> ids, size_t m) const;
  // The list node b is left with when a back-link adds q to its list `ids` and the list
  // overflows cap: the heuristic from b over ids and q. With `kept` known it reuses the
  // decisions the list already records (the same result as the full heuristic).
  KeptList prune_back_link(uint32_t b, std::span<const uint32_t> ids, uint16_t kept, uint32_t q,
                           size_t cap) const;
  // For tests: prune every overflowing list with the full heuristic, ignoring what the lists
  // record. The graph built is the same either way.
  void set_full_prune(bool full) { full_prune_ = full; }

  // The finished graph: the storage, parameters, level-generator state, metric and entry
  // point. The builder's copies, levels, locks and bits are released.
  HNSWIndex into_index() &&;

  // ---- state, for tests ----
  const NodeStorage& storage() const { return storage_; }
  uint32_t entry_point() const { return entry_point_.load(std::memory_order_acquire); }
  bool is_inserted(uint32_t node) const { return linked(node); }

 private:
  class ThreadBuffers;
  struct Walk;

  // Allocates the nodes from first_ to count_ (levels drawn in order, none for unlinked ones)
  // with their vectors from extension_ when it is set, else from base_, then links them: the
  // nodes before first_ already are. unlinked[i] refers to node first_ + i.
  Result<void, HNSWError> link_new_nodes(std::span<const uint8_t> unlinked);
  // Trains an SQ8 storage that is not trained yet on the first vectors of linked nodes, when
  // unlinked ones lie among the nodes it would otherwise train on. Before link_new_nodes
  // allocates the batch's nodes; unlinked[i] refers to node first_ + i.
  void train_on_linked_vectors(std::span<const uint8_t> unlinked);
  // The level of a node: kept for the batch's nodes, read from the record for the others.
  uint8_t level_of(uint32_t node) const {
    return node < first_ ? storage_.level(node) : levels_[node - first_];
  }
  // Whether a node is in the graph: every node from before the batch is.
  bool linked(uint32_t node) const { return node < first_ || inserted_.test(node - first_); }
  // Inserts node i: takes the empty entry point, or links the node, marks it inserted and
  // raises the entry point by compare-and-exchange.
  Result<void, HNSWError> node_step(uint32_t node, bool check_inserted);
  // The layer search in `walk` into `nearest`; `q_norm` is the query's squared norm (cosine
  // only).
  void search_layer(LayerWalkState& walk, std::span<const float> query, float q_norm,
                    std::span<const uint32_t> entry_points, size_t ef, uint8_t level,
                    bool check_inserted, std::vector<Candidate>& nearest) const;
  // The heuristic into `selection`: its `kept` is the number the rule kept before the fill,
  // or kUnknownKept when there were at most m candidates.
  void heuristic(neighbor_rule::Selection& selection, std::span<const Candidate> candidates,
                 size_t m) const;
  // The neighbour rule over the builder's vectors (see neighbor_rule.h).
  struct Rule {
    const ParallelBuilder& builder;
    bool keeps(const Candidate& c, std::span<const uint32_t> chosen) const;
  };
  // Prunes the list `ids` (its first `kept` ids being the rule's, q appended last) from b into
  // `selection`. `known`, when not null, holds b's distances to the ids before q (read only
  // when kept is known). REQUIRES: ids overflows cap.
  void prune(neighbor_rule::Selection& selection, std::span<const uint32_t> ids, uint32_t b,
             uint16_t kept, size_t cap, const float* known) const;
  // The kept count recorded for node's list at a level (kUnknownKept above its own level, and
  // above level 0 for nodes from before the batch), and its update. REQUIRES: the node's lock
  // once linking runs.
  uint16_t kept_at(uint32_t node, uint8_t level) const {
    if (level == 0) return kept0_[node];
    if (node < first_) return kUnknownKept;
    const size_t i = node - first_;
    return level <= levels_[i] ? kept_[kept_offset_[i] + level - 1] : kUnknownKept;
  }
  void set_kept(uint32_t node, uint8_t level, uint16_t kept) {
    if (level == 0) {
      kept0_[node] = kept;
      return;
    }
    if (node < first_) return;
    const size_t i = node - first_;
    if (level <= levels_[i]) kept_[kept_offset_[i] + level - 1] = kept;
  }
  // Adds the link b -> q at level lc under the two nodes' locks, pruning from b on overflow;
  // b's list is rebuilt in `list`.
  void add_back_link(neighbor_rule::Selection& selection, std::vector<uint32_t>& list, uint32_t b,
                     uint32_t q, uint8_t lc, size_t cap);

  float query_distance(std::span<const float> query, float q_norm, uint32_t node) const;
  // query_distance of every node of `nodes` into out[0, nodes.size()), four at a time.
  void query_distances(std::span<const float> query, float q_norm, std::span<const uint32_t> nodes,
                       float* out) const;
  // The distances from the query to the first `group` (2 to 4) of the four vectors v, of the
  // nodes `nodes`, into out[0, group).
  void group_distances(std::span<const float> query, float q_norm, const float* const* v,
                       const uint32_t* nodes, size_t group, float* out) const;
  // query_distances of count nodes with the next group's vectors fetched meanwhile, for a
  // build that reads every vector from one array (lazy_end_ 0).
  void array_distances(std::span<const float> query, float q_norm, const uint32_t* nodes,
                       size_t count, float* out) const;
  float node_distance(uint32_t a, uint32_t b) const;
  std::span<const float> vector(uint32_t node) const {
    if (node < lazy_end_) dequantize_once(node);
    return {reinterpret_cast<const float*>(vector_bytes_ + size_t{node} * vector_stride_), dims_};
  }
  // norm_squared of a node's vector (cosine only).
  float norm_of(uint32_t node) const {
    if (node < lazy_end_) dequantize_once(node);
    return norms_[node];
  }
  // Dequantises a stored node's codes into its place in the builder's copy (and its norm, for
  // cosine) unless that is done already: the first thread to ask does it, any other asking
  // meanwhile waits for it.
  void dequantize_once(uint32_t node) const;
  // Reads the vectors from base_ (until the nodes exist), or from the node records themselves
  // once they hold them in full precision: a node's list and vector then share its record.
  void read_vectors_from_batch() {
    vector_bytes_ = reinterpret_cast<const uint8_t*>(base_);
    vector_stride_ = dims_ * sizeof(float);
  }
  void read_vectors_from_records();
  void prefetch_vector(uint32_t node) const;

  // Nodes scored together by the four-at-once kernels.
  static constexpr size_t kGroup = 4;

  size_t dims_ = 0;
  std::vector<float> vectors_;  // the builder's own copy of the batch, when it has one
  // Extending a trained SQ8 graph: every node's full-precision vector, the batch's copied in and
  // each stored node's dequantised when first read (uninitialised until then, so only the pages
  // of the nodes the walks reach are touched), its state in dequantized_ (0 not yet, 1 being
  // written, 2 done), for the nodes below lazy_end_ (0 on every other build).
  std::unique_ptr<float[]> lazy_vectors_;
  std::unique_ptr<std::atomic<uint8_t>[]> dequantized_;
  size_t lazy_end_ = 0;
  const float* base_ = nullptr;  // the batch, node i at [i * dims_, (i + 1) * dims_)
  size_t count_ = 0;             // nodes once the batch is allocated
  size_t first_ = 0;             // nodes the graph held before the batch
  // The batch's vectors as the caller holds them, read until the node records hold them.
  std::span<const std::span<const float>> extension_;
  const uint8_t* vector_bytes_ = nullptr;  // node i's vector at vector_bytes_ + i * vector_stride_
  size_t vector_stride_ = 0;
  std::vector<float> norms_;     // norm_squared of each vector, for cosine; empty otherwise
  std::vector<uint8_t> levels_;  // of the batch's nodes, node first_ + i at i
  // How many leading ids of a node's list the rule kept (each starts unknown): every node's
  // level-0 list at kept0_[node]; a batch node's list at level l from 1 to its own level at
  // kept_[kept_offset_[i] + l - 1], node first_ + i (the nodes from before the batch keep no
  // count above level 0). A back-link that overflows a list with a known count only has to
  // decide on the new id.
  std::vector<uint16_t> kept0_;
  std::vector<uint16_t> kept_;
  std::vector<size_t> kept_offset_;
  // Node i's distances to the ids of its level-0 list, in list order, from
  // list_distances_[i * 2m]: written with every list the rule writes, read only while its
  // kept count is known (so never before written; the array starts uninitialised and only
  // the pages of nodes it reaches are touched). A back-link then measures only the new id.
  std::unique_ptr<float[]> list_distances_;
  bool full_prune_ = false;
  std::unique_ptr<NodeLocks> locks_;
  std::unique_ptr<ThreadBuffers> buffers_;  // each thread's QueryBuffers, for this build
  AtomicBitVec inserted_;                   // of the batch's nodes, node first_ + i at bit i
  NodeStorage storage_;
  HNSWParams params_;
  std::atomic<uint64_t> rng_state_;
  std::atomic<uint32_t> entry_point_{kNoEntry};
  DistanceMetric metric_;
};

// ParallelBuilder(graph).extend(vectors) with the graph handed back to `graph` on every exit, a
// thrown one included: after a failure it holds the nodes linked before it (see GraphUndo for
// taking them back).
Result<void, HNSWError> extend_graph(HNSWIndex& graph,
                                     std::span<const std::span<const float>> vectors);

// The whole build as the segments use it: validates the parameters (InvalidParams), then
// ParallelBuilder::build and into_index. An empty batch gives an empty graph.
Result<HNSWIndex, HNSWError> build_graph_parallel(size_t dims, const HNSWParams& params,
                                                  DistanceMetric metric, bool quantized,
                                                  std::vector<std::vector<float>> vectors);
// The same over vectors the caller keeps (read in place when contiguous).
Result<HNSWIndex, HNSWError> build_graph_parallel_in_place(
    size_t dims, const HNSWParams& params, DistanceMetric metric, bool quantized,
    std::span<const std::span<const float>> vectors);

}  // namespace kovadb::hnsw
