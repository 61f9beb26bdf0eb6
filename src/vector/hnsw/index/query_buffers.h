// The working state of the graph's layer walks (visit stamps, candidate and result queues,
// scratch lists) and of the searches and insertions around them, in named pieces; and
// QueryBuffers, one thread's set of them, reused from search to search so that a warm thread
// searches without allocating.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "src/common/float_order.h"
#include "src/common/release_memory.h"
#include "src/compression/scalar.h"
#include "src/vector/hnsw/index/neighbor_rule.h"
#include "src/vector/hnsw/types.h"

namespace kovadb::hnsw {

// Binary heaps in the layout of the standard heap functions (children of i at 2i+1 and
// 2i+2), so either may work on them, with the child picked by a select rather than a branch:
// which child is nearer is as good as random, and a mispredicted branch there also discards
// the vector loads the processor had started.
namespace layer_heap {

// A min-heap of candidate keys: the nearest on top.
inline void push_nearest(std::vector<uint64_t>& h, uint64_t key) {
  h.push_back(key);
  uint64_t* a = h.data();
  size_t i = h.size() - 1;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (a[parent] <= key) break;
    a[i] = a[parent];
    i = parent;
  }
  a[i] = key;
}

// Removes and returns the nearest key. REQUIRES: !h.empty().
inline uint64_t pop_nearest(std::vector<uint64_t>& h) {
  uint64_t* a = h.data();
  const uint64_t top = a[0];
  const uint64_t last = h.back();
  h.pop_back();
  const size_t n = h.size();
  if (n == 0) return top;
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    const size_t right = child + 1 < n ? child + 1 : child;
    const uint64_t left_key = a[child];
    const uint64_t right_key = a[right];
    const bool take_right = right_key < left_key;
    child = take_right ? right : child;
    const uint64_t child_key = take_right ? right_key : left_key;
    if (last <= child_key) break;
    a[i] = child_key;
    i = child;
  }
  a[i] = last;
  return top;
}

// A max-heap of candidates by candidate_key (FarthestOnTop): the farthest on top.
inline void push_farthest(std::vector<Candidate>& h, Candidate c) {
  h.push_back(c);
  Candidate* a = h.data();
  const uint64_t key = candidate_key(c);
  size_t i = h.size() - 1;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (candidate_key(a[parent]) >= key) break;
    a[i] = a[parent];
    i = parent;
  }
  a[i] = c;
}

// Replaces the farthest candidate with c. REQUIRES: !h.empty() and c nearer than the top.
inline void replace_farthest(std::vector<Candidate>& h, Candidate c) {
  Candidate* a = h.data();
  const size_t n = h.size();
  const uint64_t key = candidate_key(c);
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    const size_t right = child + 1 < n ? child + 1 : child;
    const uint64_t left_key = candidate_key(a[child]);
    const uint64_t right_key = candidate_key(a[right]);
    const bool take_right = right_key > left_key;
    child = take_right ? right : child;
    const uint64_t child_key = take_right ? right_key : left_key;
    if (child_key <= key) break;
    a[i] = a[child];
    i = child;
  }
  a[i] = c;
}

}  // namespace layer_heap

// The working state of one best-first layer search: visit stamps and the two queues. Shared by
// the searches' buffers and the parallel build's.
struct LayerSearchState {
  // Node n is visited in the current search when n < stamps.size() and
  // stamps[n] == generation. Two bytes a node keep the marks of a large graph within the
  // processor's second-level cache more often; they are cleared once every 65,535 searches.
  std::vector<uint16_t, PageAllocator<uint16_t>> stamps;
  uint16_t generation = 1;
  std::vector<Candidate> candidates;  // min-heap (NearestOnTop): nodes still to expand
  std::vector<Candidate> results;     // max-heap (FarthestOnTop): best nodes so far

  bool is_visited(uint32_t n) const { return n < stamps.size() && stamps[n] == generation; }
  // Prefetches the stamp is_visited(n) reads.
  void prefetch_visit_mark(uint32_t n) const {
    if (n < stamps.size()) __builtin_prefetch(stamps.data() + n);
  }
  void visit(uint32_t n) {
    if (n >= stamps.size()) stamps.resize(static_cast<size_t>(n) + 1, 0);
    stamps[n] = generation;
  }
  // Starts a new search: a fresh generation (clearing every stamp when it wraps) and empty
  // queues.
  void begin_layer_search() {
    if (++generation == 0) {
      std::fill(stamps.begin(), stamps.end(), uint16_t{0});
      generation = 1;
    }
    candidates.clear();
    results.clear();
  }
  // Offers node x at distance d to a layer search of width ef: it joins the candidates and the
  // results when there is room or it beats the farthest result, which then drops out.
  void offer(float d, uint32_t x, size_t ef) {
    if (results.empty() || results.size() < ef || total_less(d, results.front().distance)) {
      candidates.push_back({d, x});
      std::push_heap(candidates.begin(), candidates.end(), NearestOnTop{});
      results.push_back({d, x});
      std::push_heap(results.begin(), results.end(), FarthestOnTop{});
      if (results.size() > ef) {
        std::pop_heap(results.begin(), results.end(), FarthestOnTop{});
        results.pop_back();
      }
    }
  }
};

// The state of the graph's layer walks (internal::walk_layer and the filtered walk): the marks
// and queues above, the walk's own queue and batch, and its scratch.
struct LayerWalkState : LayerSearchState {
  // The nodes still to expand as candidate keys, a layer_heap min-heap. The graph's own layer
  // walk keeps them here; `candidates` serves the other walks.
  std::vector<uint64_t> frontier;
  std::vector<uint32_t> pending;       // unvisited neighbours of the node being expanded (the
                                       // graph's walk keeps its size and uses a prefix)
  std::vector<float> batch_distances;  // distances of `pending`, computed ahead
  std::vector<float> dequantized;      // a node's vector, dequantised to be measured
  std::vector<uint32_t> seeds;         // the filtered walk's seeds around failing entry points

  // Starts a new walk: a fresh generation and empty queues and lists.
  void begin_search() {
    begin_layer_search();
    frontier.clear();
    pending.clear();
  }
  // Ends a walk: the results, ascending by (distance, id) with NaN last, move to `out` (whose
  // buffer the walk keeps for its next results).
  void finish_sorted(std::vector<Candidate>& out) {
    std::swap(out, results);
    std::sort_heap(out.begin(), out.end(), FarthestOnTop{});
  }
};

// The distance scratch of the index's neighbour rule, which measures through the node storage.
struct SourceScratch {
  std::vector<float> base;                      // the node whose list is pruned, dequantised
  std::vector<float> source;                    // the rule's current source vector, dequantised
  compression::scalar::PreparedQuery prepared;  // the source vector in SQ8 form
  float norm = 0.0f;                            // the source vector's squared norm (cosine)
  std::vector<float> other;                     // a node measured from the source, dequantised
};

// One thread's scratch for the graph's searches and insertions. Whoever borrows it hands each
// piece by name to the function that works in it.
struct QueryBuffers {
  LayerWalkState walk;
  std::vector<Candidate> nearest;      // the last walk's result, ascending by (distance, id)
  std::vector<uint32_t> entry_points;  // where the next walk starts
  compression::scalar::PreparedQuery prepared;  // the query in SQ8 form
  std::vector<float> rescore_vector;            // a hit's vector, dequantised to be re-scored

  // Scratch of the insertions.
  SourceScratch source;
  neighbor_rule::Selection selection;  // the neighbour rule's outcome and scratch
  std::vector<uint32_t> neighbors;     // the list chosen for the node being inserted
  std::vector<uint32_t> list;          // a neighbour's list being rebuilt
};

namespace query_buffers {

// Exclusive use of the calling thread's buffers for the lifetime of the lease. Taking a second
// lease on the same thread, or one while the thread is ending, stops with an assertion.
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  QueryBuffers& get() { return *buffers_; }

 private:
  QueryBuffers* buffers_;
};

// Runs f with the calling thread's buffers borrowed exclusively; returns f's result.
template <typename F>
decltype(auto) with_buffers(F&& f) {
  Lease lease;
  return std::forward<F>(f)(lease.get());
}

}  // namespace query_buffers
}  // namespace kovadb::hnsw
