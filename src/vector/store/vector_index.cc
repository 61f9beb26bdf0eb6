#include "src/vector/store/vector_index.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "src/common/float_order.h"
#include "src/common/prefetch.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/filter.h"
#include "src/vector/store/record_store.h"

namespace kovadb::store {

float exact_distance(distance::DistanceMetric metric, std::span<const float> query,
                     std::span<const float> vector) {
  switch (metric) {
    case distance::DistanceMetric::kL2:
      return std::sqrt(distance::l2_distance_squared(query, vector));
    case distance::DistanceMetric::kCosine:
      return distance::cosine_distance(query, vector);
    case distance::DistanceMetric::kNegDot:
      return distance::neg_dot_distance(query, vector);
  }
  return std::sqrt(distance::l2_distance_squared(query, vector));
}

void keep_nearest(std::vector<RawHit>& hits, uint64_t k) {
  // Ascending distance, NaN after every number, the lower slot first on equal distances: the
  // order of a stable sort of hits collected in slot order. O(n log k) rather than a full sort.
  auto less = [](const RawHit& a, const RawHit& b) {
    const int c = total_compare(a.distance, b.distance);
    return c != 0 ? c < 0 : a.slot < b.slot;
  };
  if (hits.size() > k) {
    auto kth = hits.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(hits.begin(), kth, hits.end(), less);
    hits.erase(kth, hits.end());
  }
  std::sort(hits.begin(), hits.end(), less);
}

Result<std::vector<RawHit>, CoreError> VectorIndex::search_rescored(
    std::span<const float> query, uint64_t k, uint64_t ef, float oversample,
    const RecordStore& records) const {
  // Candidates: ceil(oversample * k), computed in f32.
  const float wanted = std::ceil(oversample * static_cast<float>(k));
  const uint64_t candidates = saturating_cast<uint64_t>(wanted);
  const uint64_t nodes = node_count();
  const uint64_t c = std::min(candidates, nodes);
  std::vector<RawHit> hits;
  if (c == 0) return hits;
  const uint64_t ef_used = std::max(c, std::min<uint64_t>(std::max(ef, candidates), nodes));
  KOVA_ASSIGN_OR_RETURN(hits, search(query, c, ef_used));
  std::erase_if(hits, [&](const RawHit& h) {
    return h.slot > UINT32_MAX || records.record_at(static_cast<uint32_t>(h.slot)) == nullptr;
  });
  const auto vector_of = [&](size_t i) {
    return records.vector_at(static_cast<uint32_t>(hits[i].slot));
  };
  // The vectors of the next kRescoreAhead hits are fetched while four are scored, so that
  // their misses overlap; the window bounds what a large candidate list keeps in flight.
  constexpr size_t kRescoreAhead = 16;
  const auto prefetch = [&](size_t i) {
    const std::span<const float> v = vector_of(i);
    prefetch_bytes(v.data(), v.size_bytes());
  };
  for (size_t i = 0; i < hits.size() && i < kRescoreAhead; ++i) prefetch(i);
  // Four vectors at a time where all four have the query's length (the kernels then give the
  // bits of one at a time), else one at a time.
  size_t i = 0;
  for (; i + 4 <= hits.size(); i += 4) {
    for (size_t j = i + kRescoreAhead; j < hits.size() && j < i + kRescoreAhead + 4; ++j) {
      prefetch(j);
    }
    const std::span<const float> v[4] = {vector_of(i), vector_of(i + 1), vector_of(i + 2),
                                         vector_of(i + 3)};
    if (std::all_of(v, v + 4, [&](std::span<const float> x) { return x.size() == query.size(); })) {
      const float* group[4] = {v[0].data(), v[1].data(), v[2].data(), v[3].data()};
      float squared[4];
      distance::l2_distance_squared_x4(query, group, squared);
      for (size_t j = 0; j < 4; ++j) hits[i + j].distance = std::sqrt(squared[j]);
    } else {
      for (size_t j = 0; j < 4; ++j) {
        hits[i + j].distance = std::sqrt(distance::l2_distance_squared(query, v[j]));
      }
    }
  }
  for (; i < hits.size(); ++i) {
    hits[i].distance = std::sqrt(distance::l2_distance_squared(query, vector_of(i)));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const RawHit& a, const RawHit& b) {
    return total_less(a.distance, b.distance);
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

Result<std::vector<RawHit>, CoreError> filtered_exact_scan(const FilteredQuery& q) {
  const RecordStore& records = q.records;
  if (q.query.size() != records.dimensions()) {
    return unexpected(CoreError(query_dimension_message(records.dimensions(), q.query.size())));
  }
  const nlohmann::json empty = nlohmann::json::object();
  std::vector<RawHit> hits;
  for (RecordStore::LiveEntry e : records.iter_live()) {
    bool selected = q.bitmap != nullptr
                        ? q.bitmap->contains(e.slot)
                        : q.filter.matches(e.record.metadata ? *e.record.metadata : empty);
    if (selected)
      hits.push_back(RawHit{e.slot, exact_distance(q.metric, q.query, e.record.vector)});
  }
  keep_nearest(hits, q.k);
  return hits;
}

}  // namespace kovadb::store
