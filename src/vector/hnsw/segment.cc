#include "src/vector/hnsw/segment.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "src/common/check.h"
#include "src/common/float_order.h"

namespace kovadb::hnsw {
namespace {

// Visit marks of the frozen-segment search: node n is visited when stamps[n] == generation.
struct VisitedList {
  std::vector<uint32_t> stamps;
  uint32_t generation = 1;

  void begin() {
    if (++generation == 0) {
      std::fill(stamps.begin(), stamps.end(), 0u);
      generation = 1;
    }
  }
  // Marks n; false when it was already marked in this search.
  bool mark(uint32_t n) {
    if (n >= stamps.size()) stamps.resize(static_cast<size_t>(n) + 1, 0);
    if (stamps[n] == generation) return false;
    stamps[n] = generation;
    return true;
  }
};

// One per thread, used by one frozen-segment search at a time.
thread_local VisitedList FROZEN_VISITED;

// Plain loops (no kernel dispatch), over min(query length, dims) components. The L2 value is
// squared here; the hit reports its square root.
struct FrozenDistance {
  DistanceMetric metric;
  std::span<const float> query;
  float query_norm = 0.0f;  // sqrt of the query's sum of squares, over the whole query

  FrozenDistance(DistanceMetric m, std::span<const float> q) : metric(m), query(q) {
    if (m == DistanceMetric::kCosine) {
      float qq = 0.0f;
      for (float x : q) qq += x * x;
      query_norm = std::sqrt(qq);
    }
  }

  float operator()(const float* v, size_t dims) const {
    const size_t n = std::min(query.size(), dims);
    const float* q = query.data();
    switch (metric) {
      case DistanceMetric::kL2: {
        float sum = 0.0f;
        for (size_t i = 0; i < n; ++i) {
          const float d = q[i] - v[i];
          sum += d * d;
        }
        return sum;
      }
      case DistanceMetric::kCosine: {
        float dot = 0.0f;
        float vv = 0.0f;
        for (size_t i = 0; i < n; ++i) {
          dot += q[i] * v[i];
          vv += v[i] * v[i];
        }
        return 1.0f - dot / (query_norm * std::sqrt(vv) + 1e-10f);
      }
      case DistanceMetric::kNegDot: {
        float dot = 0.0f;
        for (size_t i = 0; i < n; ++i) dot += q[i] * v[i];
        return -dot;
      }
    }
    return 0.0f;
  }
};

}  // namespace

bool SegmentMergePolicy::should_merge(std::span<const size_t> node_counts) const {
  const size_t n = node_counts.size();
  if (!enabled || n < 2) return false;
  if (n >= max_segments) return true;
  if (n < min_segments) return false;
  uint64_t total = 0;
  for (size_t c : node_counts) total += c;
  if (total >= merge_threshold) return true;
  const auto [smallest, largest] = std::minmax_element(node_counts.begin(), node_counts.end());
  const float ratio =
      static_cast<float>(*largest) / static_cast<float>(std::max<size_t>(*smallest, 1));
  return ratio > max_size_ratio;
}

Result<MutableSegment, HNSWError> MutableSegment::with_capacity(size_t dims,
                                                                const HNSWParams& params,
                                                                DistanceMetric metric,
                                                                uint64_t capacity) {
  KOVA_ASSIGN_OR_RETURN(HNSWIndex index, HNSWIndex::make(dims, params, metric, false));
  std::vector<uint32_t> slots;
  slots.reserve(capacity);
  return MutableSegment(std::move(index), std::move(slots), 0, capacity);
}

Result<MutableSegment, HNSWError> MutableSegment::quantized(size_t dims, const HNSWParams& params,
                                                            DistanceMetric metric) {
  KOVA_ASSIGN_OR_RETURN(HNSWIndex index, HNSWIndex::make(dims, params, metric, true));
  return MutableSegment(std::move(index), {}, 0, kDefaultSegmentCapacity);
}

MutableSegment::MutableSegment(HNSWIndex index, std::vector<uint32_t> slots, uint64_t id,
                               uint64_t capacity)
    : index_(std::move(index)), slots_(std::move(slots)), id_(id), capacity_(capacity) {}

FrozenSegment MutableSegment::freeze() && {
  const NodeStorage& src = index_.storage();
  const HNSWParams& params = index_.params();
  const size_t dims = src.dims();
  NodeStorage dst = NodeStorage::make(dims, params.m, params.max_level);
  std::vector<float> buffer(dims);
  const size_t n = src.len();
  for (size_t i = 0; i < n; ++i) {
    const auto id = static_cast<uint32_t>(i);
    dst.allocate_node();
    if (!src.sq8_enabled()) {
      dst.set_vector(id, src.vector_f32(id));
    } else {
      // A quantised segment's frozen copy holds its dequantised vectors (the buffered
      // vectors before training), never zero codes read as floats.
      KOVA_CHECK(src.get_dequantized_into(id, buffer.data()),
                 "Frozen copy of a node whose vector cannot be read");
      dst.set_vector(id, buffer);
    }
    dst.set_neighbors_at_level(id, 0, src.level0_neighbors(id));
    const uint8_t level = src.level(id);
    dst.set_level(id, level);
    const NodeStorage::UpperLists& upper = src.upper_lists(id);
    for (size_t l = 1; l <= level && l <= upper.size(); ++l)
      dst.set_neighbors_at_level(id, static_cast<uint8_t>(l), upper[l - 1]);
    dst.set_slot(id, slot_of(id));
  }
  FrozenSegment frozen(std::move(dst), index_.entry_point(), id_, params, index_.metric());
  // The source graph and its slot list go with this segment.
  MutableSegment released = std::move(*this);
  (void)released;
  return frozen;
}

FrozenSegment::FrozenSegment(NodeStorage storage, std::optional<uint32_t> entry_point, uint64_t id,
                             const HNSWParams& params, DistanceMetric metric)
    : storage_(std::move(storage)),
      entry_point_(entry_point),
      id_(id),
      params_(params),
      metric_(metric) {}

void FrozenSegment::search(std::span<const float> query, size_t k, size_t ef,
                           std::vector<SegmentSearchResult>& out) const {
  const size_t n = storage_.len();
  if (!entry_point_.has_value() || n == 0 || *entry_point_ >= n || k == 0) return;
  const size_t dims = storage_.dims();
  const FrozenDistance distance(metric_, query);
  auto node_distance = [&](uint32_t id) { return distance(storage_.vector_f32(id).data(), dims); };

  VisitedList& visited = FROZEN_VISITED;
  visited.begin();
  std::vector<Candidate> candidates;  // min-heap: nearest on top
  std::vector<Candidate> results;     // max-heap: farthest on top
  const uint32_t entry = *entry_point_;
  visited.mark(entry);
  candidates.push_back({node_distance(entry), entry});
  results.push_back(candidates.front());

  auto full_and_farther = [&](float d) {
    return !results.empty() && results.size() >= ef && total_less(results.front().distance, d);
  };
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), NearestOnTop{});
    const Candidate c = candidates.back();
    candidates.pop_back();
    if (full_and_farther(c.distance)) break;
    for (uint32_t nb : storage_.level0_neighbors(c.id)) {
      if (nb >= n || !visited.mark(nb)) continue;
      const float d = node_distance(nb);
      if (full_and_farther(d)) continue;
      candidates.push_back({d, nb});
      std::push_heap(candidates.begin(), candidates.end(), NearestOnTop{});
      results.push_back({d, nb});
      std::push_heap(results.begin(), results.end(), FarthestOnTop{});
      while (results.size() > ef) {
        std::pop_heap(results.begin(), results.end(), FarthestOnTop{});
        results.pop_back();
      }
    }
  }

  // Ascending by (distance, node id): a fixed order for equal distances.
  std::sort(results.begin(), results.end(), CandidateLess{});
  const size_t keep = std::min(results.size(), k);
  const bool euclidean = metric_ == DistanceMetric::kL2;
  for (size_t i = 0; i < keep; ++i) {
    const Candidate& c = results[i];
    out.push_back({c.id, euclidean ? std::sqrt(c.distance) : c.distance, storage_.slot(c.id)});
  }
}

}  // namespace kovadb::hnsw
