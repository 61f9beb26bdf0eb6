#include "src/vector/hnsw/index/parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <tbb/enumerable_thread_specific.h>

#include "src/common/check.h"
#include "src/common/fault_point.h"
#include "src/common/float_order.h"
#include "src/common/prefetch.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/graph_undo.h"
#include "src/vector/hnsw/index/layer_walk.h"
#include "src/vector/hnsw/index/neighbor_rule.h"
#include "src/vector/hnsw/index/node_locks.h"
#include "src/vector/hnsw/index/pool.h"
#include "src/vector/hnsw/index/query_buffers.h"

namespace kovadb::hnsw {

class ParallelBuilder::ThreadBuffers : public tbb::enumerable_thread_specific<QueryBuffers> {};

ParallelBuilder::ParallelBuilder(size_t dims, const HNSWParams& params, DistanceMetric metric,
                                 bool quantized)
    : buffers_(std::make_unique<ThreadBuffers>()),
      storage_(quantized ? NodeStorage::make_sq8(dims, params.m, params.max_level)
                         : NodeStorage::make(dims, params.m, params.max_level)),
      params_(params),
      rng_state_(params.seed),
      metric_(metric) {}

ParallelBuilder::~ParallelBuilder() = default;

float ParallelBuilder::query_distance(std::span<const float> query, float q_norm,
                                      uint32_t node) const {
  const std::span<const float> v = vector(node);
  switch (metric_) {
    case DistanceMetric::kL2:
      return distance::l2_distance_squared(query, v);
    case DistanceMetric::kCosine:
      return distance::cosine_distance_with_norms(query, v, q_norm, norm_of(node));
    case DistanceMetric::kNegDot:
      return distance::neg_dot_distance(query, v);
  }
  return distance::metric_distance(metric_, query, v);
}

void ParallelBuilder::query_distances(std::span<const float> query, float q_norm,
                                      std::span<const uint32_t> nodes, float* out) const {
  if (lazy_end_ == 0) {
    array_distances(query, q_norm, nodes.data(), nodes.size(), out);
    return;
  }
  const size_t count = nodes.size();
  for (size_t i = 0; i < count; i += kGroup) {
    const size_t group = std::min(kGroup, count - i);
    if (group == 1) {
      out[i] = query_distance(query, q_norm, nodes[i]);
      break;
    }
    // A short last group repeats its last node: the four-at-once kernels give each sum the
    // bits of the one-at-a-time kernel, so the extra lanes are simply dropped.
    const float* v[kGroup];
    for (size_t j = 0; j < kGroup; ++j) v[j] = vector(nodes[i + std::min(j, group - 1)]).data();
    group_distances(query, q_norm, v, nodes.data() + i, group, out + i);
  }
}

void ParallelBuilder::group_distances(std::span<const float> query, float q_norm,
                                      const float* const* v, const uint32_t* nodes, size_t group,
                                      float* out) const {
  float d[kGroup];
  switch (metric_) {
    case DistanceMetric::kL2:
      distance::l2_distance_squared_x4(query, v, d);
      break;
    case DistanceMetric::kCosine:
      distance::dot_product_x4(query, v, d);
      for (size_t j = 0; j < group; ++j) {
        d[j] = distance::cosine_from_parts(d[j], q_norm, norm_of(nodes[j]));
      }
      break;
    case DistanceMetric::kNegDot:
      distance::dot_product_x4(query, v, d);
      for (size_t j = 0; j < group; ++j) d[j] = -d[j];
      break;
  }
  std::copy(d, d + group, out);
}

void ParallelBuilder::array_distances(std::span<const float> query, float q_norm,
                                      const uint32_t* nodes, size_t count, float* out) const {
  const uint8_t* const bytes = vector_bytes_;
  const size_t stride = vector_stride_;
  const size_t vector_bytes = dims_ * sizeof(float);
  const auto at = [bytes, stride](uint32_t node) {
    return reinterpret_cast<const float*>(bytes + size_t{node} * stride);
  };
  // A vector of a line or two is fetched for every node at once, so that all their misses
  // overlap; longer ones a group ahead, which leaves the load buffers room for the kernel.
  const bool short_vectors = vector_bytes <= 64;
  const size_t ahead = short_vectors ? count : std::min(count, kGroup);
  for (size_t i = 0; i < ahead; ++i) prefetch_bytes(at(nodes[i]), vector_bytes);
  for (size_t i = 0; i < count; i += kGroup) {
    for (size_t j = std::max(ahead, i + kGroup); j < count && j < i + 2 * kGroup; ++j) {
      prefetch_bytes(at(nodes[j]), vector_bytes);
    }
    const size_t group = std::min(kGroup, count - i);
    if (group == 1) {
      out[i] = query_distance(query, q_norm, nodes[i]);
      return;
    }
    // A short last group repeats its last node, as in query_distances.
    const float* v[kGroup];
    for (size_t j = 0; j < kGroup; ++j) v[j] = at(nodes[i + std::min(j, group - 1)]);
    group_distances(query, q_norm, v, nodes + i, group, out + i);
  }
}

float ParallelBuilder::node_distance(uint32_t a, uint32_t b) const {
  const std::span<const float> va = vector(a);
  return query_distance(va, metric_ == DistanceMetric::kCosine ? norm_of(a) : 0.0f, b);
}

void ParallelBuilder::prefetch_vector(uint32_t node) const {
  if (node < lazy_end_ && dequantized_[node].load(std::memory_order_relaxed) != 2) {
    // Not dequantised yet: its codes are what the coming read needs.
    storage_.prefetch_vector(node);
    return;
  }
  prefetch_bytes(vector_bytes_ + size_t{node} * vector_stride_, dims_ * sizeof(float));
}

void ParallelBuilder::dequantize_once(uint32_t node) const {
  std::atomic<uint8_t>& state = dequantized_[node];
  uint8_t seen = state.load(std::memory_order_acquire);
  if (seen == 2) return;
  if (seen == 0 && state.compare_exchange_strong(seen, 1, std::memory_order_acquire)) {
    float* out = lazy_vectors_.get() + size_t{node} * dims_;
    // Cannot fail: extend() read the last stored node, and every other one is readable if it is.
    const bool read = storage_.get_dequantized_into(node, out);
    KOVA_CHECK(read, "a stored node has no readable vector");
    if (metric_ == DistanceMetric::kCosine) {
      const_cast<float&>(norms_[node]) = distance::norm_squared(std::span<const float>(out, dims_));
    }
    state.store(2, std::memory_order_release);
    return;
  }
  while (state.load(std::memory_order_acquire) != 2) NodeLocks::cpu_relax();
}

void ParallelBuilder::read_vectors_from_records() {
  if (storage_.sq8_enabled() || storage_.len() < 2) return;
  const uint8_t* first = reinterpret_cast<const uint8_t*>(storage_.vector_f32(0).data());
  vector_bytes_ = first;
  vector_stride_ = static_cast<size_t>(storage_.record(1) - storage_.record(0));
  // The records hold every vector now, bit for bit; the builder's own copy is not read again.
  std::vector<float>().swap(vectors_);
  base_ = nullptr;
}

ParallelBuilder::ParallelBuilder(HNSWIndex graph)
    : buffers_(std::make_unique<ThreadBuffers>()),
      storage_(std::move(graph.mutable_storage())),
      params_(graph.params()),
      rng_state_(graph.rng_state()),
      entry_point_(graph.entry_point().value_or(kNoEntry)),
      metric_(graph.metric()) {}

Result<void, HNSWError> ParallelBuilder::build(std::vector<std::vector<float>> vectors,
                                               std::span<const uint8_t> unlinked) {
  const size_t dims = storage_.dims();
  for (const auto& v : vectors) {
    if (v.size() != dims) return unexpected(HNSWError::dimension_mismatch(dims, v.size()));
    if (!all_finite_vector(v)) return unexpected(HNSWError::invalid_vector());
  }
  const size_t n = vectors.size();
  if (n == 0) return {};
  // One contiguous copy; each caller's vector is released once copied, so the batch is held
  // about once.
  dims_ = dims;
  vectors_.resize(n * dims);
  for (size_t i = 0; i < n; ++i) {
    std::copy(vectors[i].begin(), vectors[i].end(), vectors_.begin() + i * dims);
    std::vector<float>().swap(vectors[i]);
  }
  base_ = vectors_.data();
  read_vectors_from_batch();
  count_ = n;
  return link_new_nodes(unlinked);
}

Result<void, HNSWError> ParallelBuilder::build_in_place(
    std::span<const std::span<const float>> vectors, std::span<const uint8_t> unlinked) {
  const size_t dims = storage_.dims();
  for (const auto& v : vectors) {
    if (v.size() != dims) return unexpected(HNSWError::dimension_mismatch(dims, v.size()));
    if (!all_finite_vector(v)) return unexpected(HNSWError::invalid_vector());
  }
  const size_t n = vectors.size();
  if (n == 0) return {};
  dims_ = dims;
  bool contiguous = dims > 0;
  for (size_t i = 1; contiguous && i < n; ++i) {
    contiguous = vectors[i].data() == vectors[0].data() + i * dims;
  }
  if (contiguous) {
    base_ = vectors[0].data();
    read_vectors_from_batch();
  } else {
    vectors_.resize(n * dims);
    for (size_t i = 0; i < n; ++i) {
      std::copy(vectors[i].begin(), vectors[i].end(), vectors_.begin() + i * dims);
    }
    base_ = vectors_.data();
    read_vectors_from_batch();
  }
  count_ = n;
  return link_new_nodes(unlinked);
}

Result<void, HNSWError> ParallelBuilder::extend(std::span<const std::span<const float>> vectors,
                                                std::span<const uint8_t> unlinked) {
  const size_t dims = storage_.dims();
  for (const auto& v : vectors) {
    if (v.size() != dims) return unexpected(HNSWError::dimension_mismatch(dims, v.size()));
    if (!all_finite_vector(v)) return unexpected(HNSWError::invalid_vector());
  }
  if (vectors.empty()) return {};
  const size_t first = storage_.len();
  dims_ = dims;
  first_ = first;
  count_ = first + vectors.size();
  // The records grow with room to spare (see NodeStorage::reserve), so that a store growing
  // by batches does not move every record at every batch.
  storage_.reserve(count_);
  if (!storage_.sq8_enabled() && first > 0) {
    // Full precision: every distance reads the node records, which take the batch's vectors
    // from the caller's arrays as its nodes are allocated.
    extension_ = vectors;
  } else if (storage_.sq8_trained() && first > 0) {
    // SQ8 records hold codes and the build scores full-precision vectors: the batch's are
    // copied, a stored node's are dequantised when the build first reads them (the values the
    // copy below would hold: the codes of a trained graph do not change while it grows).
    std::vector<float> last(dims);
    if (!storage_.get_dequantized_into(static_cast<uint32_t>(first - 1), last.data())) {
      return unexpected(HNSWError::internal("a stored node has no readable vector"));
    }
    lazy_vectors_ = std::make_unique_for_overwrite<float[]>(count_ * dims);
    dequantized_ = std::make_unique<std::atomic<uint8_t>[]>(first);
    for (size_t i = 0; i < vectors.size(); ++i) {
      std::copy(vectors[i].begin(), vectors[i].end(), lazy_vectors_.get() + (first + i) * dims);
    }
    base_ = lazy_vectors_.get();
    read_vectors_from_batch();
    // Allocating the nodes reads only the batch's vectors, so no stored node is read before
    // link_new_nodes has sized the norms its dequantisation writes.
    lazy_end_ = first;
  } else {
    // SQ8 records of a graph not trained yet: the stored vectors are copied whole (at most the
    // training count of them).
    vectors_.resize(count_ * dims);
    for (size_t i = 0; i < first; ++i) {
      if (!storage_.get_dequantized_into(static_cast<uint32_t>(i), vectors_.data() + i * dims)) {
        return unexpected(HNSWError::internal("a stored node has no readable vector"));
      }
    }
    for (size_t i = 0; i < vectors.size(); ++i) {
      std::copy(vectors[i].begin(), vectors[i].end(), vectors_.begin() + (first + i) * dims);
    }
    base_ = vectors_.data();
    read_vectors_from_batch();
  }
  auto linked = link_new_nodes(unlinked);
  extension_ = {};
  return linked;
}

void ParallelBuilder::train_on_linked_vectors(std::span<const uint8_t> unlinked) {
  // SQ8 parameters are trained on the first vectors stored. An unlinked node stands for a dead
  // slot and holds its old vector or zeros; a store whose first records were deleted before it
  // was reopened has nothing but zeros there, and parameters fitted to them clamp every real
  // vector to a few codes, among which the searches lose their way. So the sample is the first
  // vectors of the nodes the graph links, as a graph of the live records alone would take.
  constexpr size_t kWindow = NodeStorage::kSq8TrainingVectors;
  if (!storage_.sq8_enabled() || storage_.sq8_trained() || count_ < kWindow) return;
  const size_t first = first_;
  const uint32_t entry = entry_point_.load(std::memory_order_relaxed);
  auto is_linked = [&](size_t i) {
    if (i < first) {
      // A stored node that is linked has neighbours, unless it is the only one.
      const auto id = static_cast<uint32_t>(i);
      return id == entry || !storage_.level0_neighbors(id).empty();
    }
    return i - first >= unlinked.size() || unlinked[i - first] == 0;
  };
  bool placeholders = false;
  for (size_t i = 0; i < kWindow && !placeholders; ++i) placeholders = !is_linked(i);
  if (!placeholders) return;
  fault_point();
  std::vector<float> sample;
  sample.reserve(kWindow * dims_);
  for (size_t i = 0; i < count_ && sample.size() < kWindow * dims_; ++i) {
    if (!is_linked(i)) continue;
    const std::span<const float> v = vector(static_cast<uint32_t>(i));
    sample.insert(sample.end(), v.begin(), v.end());
  }
  // Without a linked node no search reaches any: the first vectors serve as well as any.
  if (!sample.empty()) storage_.train_sq8_on(sample);
}

Result<void, HNSWError> ParallelBuilder::link_new_nodes(std::span<const uint8_t> unlinked) {
  const size_t first = first_;
  const size_t n = count_;
  auto is_linked = [&](size_t i) {
    return i - first >= unlinked.size() || unlinked[i - first] == 0;
  };

  train_on_linked_vectors(unlinked);
  // Every node, level and upper-level entry exists before any linking, so the concurrent
  // phase never grows the node array.
  levels_.reserve(n - first);
  storage_.reserve(n);
  for (size_t i = first; i < n; ++i) {
    const uint32_t id = storage_.allocate_node();
    const bool linked = is_linked(i);
    uint64_t state = rng_state_.load(std::memory_order_relaxed);
    uint64_t next;
    uint8_t level = 0;
    if (linked) {
      do {
        next = state;
        level = HNSWIndex::draw_level(next, params_.ml, params_.max_level);
      } while (!rng_state_.compare_exchange_weak(state, next, std::memory_order_relaxed));
    }
    storage_.set_vector(id, extension_.empty() ? vector(id) : extension_[i - first]);
    storage_.set_slot(id, id);
    storage_.set_level(id, level);
    if (level >= 1) storage_.allocate_upper_levels(id, level);
    levels_.push_back(level);
  }
  read_vectors_from_records();
  if (metric_ == DistanceMetric::kCosine) {
    // The stored nodes' norms as the records keep them (the same bits the kernels compute).
    norms_.resize(n);
    const bool kept_norms = !storage_.sq8_enabled();
    for (size_t i = lazy_end_; i < n; ++i) {  // the stored ones below lazy_end_ when first read
      const auto id = static_cast<uint32_t>(i);
      norms_[i] =
          kept_norms && i < first ? storage_.kernel_norm(id) : distance::norm_squared(vector(id));
    }
  }
  kept_offset_.resize(n - first);
  size_t kept_entries = 0;
  for (size_t i = 0; i < n - first; ++i) {
    kept_offset_[i] = kept_entries;
    kept_entries += levels_[i];
  }
  kept_.assign(kept_entries, kUnknownKept);
  kept0_.assign(n, kUnknownKept);
  list_distances_ = std::make_unique_for_overwrite<float[]>(n * 2 * params_.m);
  locks_ = std::make_unique<NodeLocks>(n);
  inserted_ = AtomicBitVec(n - first);

  // The nodes to link in batch order; an unlinked node is never stepped, so no search reaches
  // it and no list names it. The first ones go one by one until the graph holds
  // kSequentialNodes nodes, so that the concurrent phase starts from a graph of some size.
  std::vector<uint32_t> order;
  order.reserve(n - first);
  for (size_t i = first; i < n; ++i) {
    if (is_linked(i)) order.push_back(static_cast<uint32_t>(i));
  }
  const size_t sequential =
      std::min(order.size(), first >= kSequentialNodes ? 0 : kSequentialNodes - first);
  for (size_t i = 0; i < sequential; ++i) KOVA_TRY(node_step(order[i], false));
  if (order.size() <= sequential) return {};

  // A graph whose changes are recorded records them from the pool's threads from here on.
  if (ListJournal* journal = storage_.journal(); journal != nullptr) journal->go_concurrent();
  std::mutex error_mu;
  std::optional<HNSWError> first_error;  // guarded by error_mu
  // A step that throws (an exhausted heap, say) stops the distribution too; its exception is
  // raised again on the calling thread once every running step has returned, so that no pool
  // thread unwinds through the pool and no step still runs when the caller handles it.
  std::exception_ptr first_exception;  // guarded by error_mu
  for_each_index(sequential, order.size(), [&](size_t i) {
    try {
      auto step = node_step(order[i], true);
      if (step) return true;
      std::lock_guard<std::mutex> guard(error_mu);
      if (!first_error) first_error = std::move(step).error();
    } catch (...) {
      std::lock_guard<std::mutex> guard(error_mu);
      if (!first_exception) first_exception = std::current_exception();
    }
    return false;
  });
  if (first_exception) std::rethrow_exception(first_exception);
  if (first_error) return unexpected(std::move(*first_error));
  return {};
}

Result<void, HNSWError> ParallelBuilder::node_step(uint32_t node, bool check_inserted) {
  fault_point();
  uint32_t expected = kNoEntry;
  if (entry_point_.load(std::memory_order_acquire) == kNoEntry &&
      entry_point_.compare_exchange_strong(expected, node, std::memory_order_acq_rel)) {
    inserted_.set(node - first_);
    return {};
  }
  const uint8_t level = level_of(node);
  KOVA_TRY(insert_into_graph(node, level, check_inserted));
  inserted_.set(node - first_);
  // The entry point only moves to a node of strictly higher level; on equal levels the first
  // to arrive keeps it.
  uint32_t current = entry_point_.load(std::memory_order_acquire);
  while (level_of(current) < level) {
    if (entry_point_.compare_exchange_weak(current, node, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      break;
    }
  }
  return {};
}

Result<void, HNSWError> ParallelBuilder::insert_into_graph(uint32_t q, uint8_t level,
                                                           bool check_inserted) {
  const uint32_t entry = entry_point_.load(std::memory_order_acquire);
  if (entry == kNoEntry) return unexpected(HNSWError::empty_index());
  const int top = level_of(entry);
  QueryBuffers& s = buffers_->local();
  std::span<const float> x = vector(q);
  const float x_norm = metric_ == DistanceMetric::kCosine ? norm_of(q) : 0.0f;
  auto take_ids = [&s] {
    s.entry_points.resize(s.nearest.size());
    for (size_t i = 0; i < s.nearest.size(); ++i) s.entry_points[i] = s.nearest[i].id;
  };

  s.entry_points.assign(1, entry);
  for (int lc = top; lc > static_cast<int>(level); --lc) {
    search_layer(s.walk, x, x_norm, s.entry_points, 1, static_cast<uint8_t>(lc), check_inserted,
                 s.nearest);
    take_ids();
  }
  for (int lc = level; lc >= 0; --lc) {
    const auto lvl = static_cast<uint8_t>(lc);
    search_layer(s.walk, x, x_norm, s.entry_points, params_.ef_construction, lvl, check_inserted,
                 s.nearest);
    const size_t cap = lc == 0 ? 2 * params_.m : params_.m;
    heuristic(s.selection, s.nearest, cap);
    s.neighbors.assign(s.selection.selected.begin(), s.selection.selected.end());
    {
      Locked guard(*locks_, q);
      storage_.set_neighbors_at_level(q, lvl, s.neighbors);
      set_kept(q, lvl, s.selection.kept);
      if (lc == 0) {
        std::copy(s.selection.selected_distances.begin(), s.selection.selected_distances.end(),
                  list_distances_.get() + size_t{q} * cap);
      }
    }
    for (size_t i = 0; i < s.neighbors.size(); ++i) {
      // The next neighbour's list and its distances are fetched while this one is linked.
      if (lc == 0 && i + 1 < s.neighbors.size()) {
        const uint32_t next = s.neighbors[i + 1];
        storage_.prefetch_list(next);
        locks_->prefetch(next);
        __builtin_prefetch(kept0_.data() + next);
        prefetch_bytes(list_distances_.get() + size_t{next} * cap, cap * sizeof(float));
      }
      add_back_link(s.selection, s.list, s.neighbors[i], q, lvl, cap);
    }
    take_ids();
  }
  return {};
}

void ParallelBuilder::add_back_link(neighbor_rule::Selection& selection,
                                    std::vector<uint32_t>& list, uint32_t b, uint32_t q, uint8_t lc,
                                    size_t cap) {
  // Pairs are always locked lower id first, so lock waits cannot form a cycle. The locks are
  // held for the scope: a prune that throws releases them too.
  const uint32_t lo = std::min(b, q);
  const uint32_t hi = std::max(b, q);
  const Locked lock_lo(*locks_, lo);
  std::optional<Locked<NodeLocks>> lock_hi;
  if (hi != lo) lock_hi.emplace(*locks_, hi);
  storage_.neighbors_at_level_into(b, lc, list);
  if (std::find(list.begin(), list.end(), q) == list.end()) {
    list.push_back(q);
    if (list.size() <= cap) {
      // The list is no longer what the rule left, if it ever was.
      storage_.set_neighbors_at_level(b, lc, list);
      set_kept(b, lc, kUnknownKept);
    } else {
      const size_t first = size_t{b} * cap;
      if (full_prune_) {
        prune(selection, list, b, kUnknownKept, cap, nullptr);
      } else {
        prune(selection, list, b, kept_at(b, lc), cap,
              lc == 0 ? list_distances_.get() + first : nullptr);
      }
      storage_.set_neighbors_at_level(b, lc, selection.selected);
      set_kept(b, lc, selection.kept);
      if (lc == 0) {
        std::copy(selection.selected_distances.begin(), selection.selected_distances.end(),
                  list_distances_.get() + first);
      }
    }
  }
}

// The graph under construction as the layer walk reads it: lists under their node's lock,
// nodes measured from the builder's vectors, and (with check_inserted) only inserted nodes
// scored, expanded or started from.
struct ParallelBuilder::Walk {
  static constexpr bool kStoredDistances = false;
  const ParallelBuilder& builder;
  bool check_inserted;

  const NodeStorage& storage() const { return builder.storage_; }
  bool admits(uint32_t node) const { return !check_inserted || builder.linked(node); }
  void prefetch_lock(uint32_t node) const { builder.locks_->prefetch(node); }
  template <typename F>
  void read_list(uint32_t node, uint8_t level, F&& f) const {
    Locked guard(*builder.locks_, node);
    f(internal::list_at(builder.storage_, node, level));
  }
  float distance(std::span<const float> query, float q_norm, uint32_t node) const {
    return builder.query_distance(query, q_norm, node);
  }
  // Four at a time, with the next four's vectors fetched meanwhile.
  void distances(std::span<const float> query, float q_norm, const uint32_t* nodes, size_t count,
                 float* out) const {
    if (builder.lazy_end_ == 0) {
      builder.array_distances(query, q_norm, nodes, count, out);
      return;
    }
    for (size_t i = 0; i < count && i < kGroup; ++i) builder.prefetch_vector(nodes[i]);
    for (size_t i = 0; i < count; i += kGroup) {
      for (size_t j = i + kGroup; j < count && j < i + 2 * kGroup; ++j) {
        builder.prefetch_vector(nodes[j]);
      }
      const size_t group = std::min(kGroup, count - i);
      builder.query_distances(query, q_norm, std::span<const uint32_t>(nodes + i, group), out + i);
    }
  }
};

void ParallelBuilder::search_layer(LayerWalkState& walk, std::span<const float> query, float q_norm,
                                   std::span<const uint32_t> entry_points, size_t ef, uint8_t level,
                                   bool check_inserted, std::vector<Candidate>& nearest) const {
  // The builder's distances read its own vectors, so the walk cannot fail.
  const Walk graph{*this, check_inserted};
  switch (metric_) {
    case DistanceMetric::kL2:
      (void)internal::walk_layer<L2>(graph, walk, query, q_norm, nullptr, entry_points, ef, level,
                                     nearest);
      return;
    case DistanceMetric::kCosine:
      (void)internal::walk_layer<Cosine>(graph, walk, query, q_norm, nullptr, entry_points, ef,
                                         level, nearest);
      return;
    case DistanceMetric::kNegDot:
      (void)internal::walk_layer<NegDot>(graph, walk, query, q_norm, nullptr, entry_points, ef,
                                         level, nearest);
      return;
  }
}

std::vector<Candidate> ParallelBuilder::search_layer_with_distances(
    std::span<const float> query, std::span<const uint32_t> entry_points, size_t ef, uint8_t level,
    bool check_inserted) const {
  QueryBuffers& s = buffers_->local();
  const float q_norm = metric_ == DistanceMetric::kCosine ? distance::norm_squared(query) : 0.0f;
  search_layer(s.walk, query, q_norm, entry_points, ef, level, check_inserted, s.nearest);
  return s.nearest;
}

void ParallelBuilder::prune(neighbor_rule::Selection& selection, std::span<const uint32_t> ids,
                            uint32_t b, uint16_t kept, size_t cap, const float* known) const {
  const size_t n = ids.size();
  const float b_norm = metric_ == DistanceMetric::kCosine ? norm_of(b) : 0.0f;
  // The known distances are of use only with a kept count that fits the list.
  if (kept == kUnknownKept || kept > n - 1) known = nullptr;
  std::vector<float>& distances = selection.distances;
  distances.resize(n);
  if (known != nullptr) {
    std::copy(known, known + (n - 1), distances.begin());
    distances[n - 1] = query_distance(vector(b), b_norm, ids[n - 1]);
  } else {
    query_distances(vector(b), b_norm, ids, distances.data());
  }
  neighbor_rule::prune(Rule{*this}, selection, ids, distances, kept, cap);
}

void ParallelBuilder::heuristic(neighbor_rule::Selection& selection,
                                std::span<const Candidate> candidates, size_t m) const {
  neighbor_rule::select(Rule{*this}, selection, candidates, m);
}

bool ParallelBuilder::Rule::keeps(const Candidate& c, std::span<const uint32_t> chosen) const {
  // c against the chosen ids in order, four distances at a time; the first one nearer to c
  // than c is to the base rejects it.
  const std::span<const float> cv = builder.vector(c.id);
  const float c_norm = builder.metric_ == DistanceMetric::kCosine ? builder.norm_of(c.id) : 0.0f;
  float d[kGroup];
  for (size_t i = 0; i < chosen.size(); i += kGroup) {
    const size_t group = std::min(kGroup, chosen.size() - i);
    builder.query_distances(cv, c_norm, chosen.subspan(i, group), d);
    for (size_t j = 0; j < group; ++j) {
      if (covered_by_chosen(d[j], c.distance)) return false;
    }
  }
  return true;
}

std::vector<uint32_t> ParallelBuilder::select_neighbors_heuristic_with_distances(
    std::span<const Candidate> candidates, size_t m) const {
  QueryBuffers& s = buffers_->local();
  heuristic(s.selection, candidates, m);
  return s.selection.selected;
}

ParallelBuilder::KeptList ParallelBuilder::select_neighbors_kept(uint32_t base,
                                                                 std::span<const uint32_t> ids,
                                                                 size_t m) const {
  QueryBuffers& s = buffers_->local();
  std::vector<Candidate> pairs;
  pairs.reserve(ids.size());
  for (uint32_t id : ids) pairs.push_back({node_distance(base, id), id});
  std::sort(pairs.begin(), pairs.end(), CandidateLess{});
  heuristic(s.selection, pairs, m);
  return {s.selection.selected, s.selection.kept};
}

ParallelBuilder::KeptList ParallelBuilder::prune_back_link(uint32_t b,
                                                           std::span<const uint32_t> ids,
                                                           uint16_t kept, uint32_t q,
                                                           size_t cap) const {
  QueryBuffers& s = buffers_->local();
  s.list.assign(ids.begin(), ids.end());
  s.list.push_back(q);
  if (s.list.size() <= cap) return {s.list, kUnknownKept};
  // b's distances to the list, as the build keeps them beside a list the rule wrote.
  std::vector<float> known(ids.size());
  const std::span<const float> bv = vector(b);
  query_distances(bv, metric_ == DistanceMetric::kCosine ? norm_of(b) : 0.0f, ids, known.data());
  prune(s.selection, s.list, b, kept, cap, known.data());
  return {s.selection.selected, s.selection.kept};
}

std::vector<uint32_t> ParallelBuilder::select_neighbors_heuristic(uint32_t base,
                                                                  std::span<const uint32_t> ids,
                                                                  size_t m) const {
  std::vector<Candidate> pairs;
  pairs.reserve(ids.size());
  for (uint32_t id : ids) pairs.push_back({node_distance(base, id), id});
  std::sort(pairs.begin(), pairs.end(), CandidateLess{});
  return select_neighbors_heuristic_with_distances(pairs, m);
}

HNSWIndex ParallelBuilder::into_index() && {
  const uint32_t entry = entry_point_.load(std::memory_order_acquire);
  std::optional<uint32_t> entry_point;
  if (entry != kNoEntry) entry_point = entry;
  HNSWIndex index = HNSWIndex::from_parts(std::move(storage_), entry_point, params_,
                                          rng_state_.load(std::memory_order_relaxed), metric_);
  std::vector<float>().swap(vectors_);
  lazy_vectors_.reset();
  dequantized_.reset();
  lazy_end_ = 0;
  base_ = nullptr;
  vector_bytes_ = nullptr;
  count_ = 0;
  std::vector<float>().swap(norms_);
  std::vector<uint8_t>().swap(levels_);
  std::vector<uint16_t>().swap(kept0_);
  std::vector<uint16_t>().swap(kept_);
  std::vector<size_t>().swap(kept_offset_);
  list_distances_.reset();
  locks_.reset();
  buffers_.reset();
  inserted_ = AtomicBitVec();
  return index;
}

Result<void, HNSWError> extend_graph(HNSWIndex& graph,
                                     std::span<const std::span<const float>> vectors) {
  ParallelBuilder builder(std::move(graph));
  // The graph goes back to its owner on every exit, a thrown one included.
  struct GiveBack {
    ParallelBuilder& builder;
    HNSWIndex& graph;
    ~GiveBack() { graph = std::move(builder).into_index(); }
  } give_back{builder, graph};
  return builder.extend(vectors);
}

Result<HNSWIndex, HNSWError> build_graph_parallel(size_t dims, const HNSWParams& params,
                                                  DistanceMetric metric, bool quantized,
                                                  std::vector<std::vector<float>> vectors) {
  auto valid = params.validate();
  if (!valid) return unexpected(HNSWError::invalid_params(valid.error()));
  ParallelBuilder builder(dims, params, metric, quantized);
  KOVA_TRY(builder.build(std::move(vectors)));
  return std::move(builder).into_index();
}

Result<HNSWIndex, HNSWError> build_graph_parallel_in_place(
    size_t dims, const HNSWParams& params, DistanceMetric metric, bool quantized,
    std::span<const std::span<const float>> vectors) {
  auto valid = params.validate();
  if (!valid) return unexpected(HNSWError::invalid_params(valid.error()));
  ParallelBuilder builder(dims, params, metric, quantized);
  KOVA_TRY(builder.build_in_place(vectors));
  return std::move(builder).into_index();
}

}  // namespace kovadb::hnsw
