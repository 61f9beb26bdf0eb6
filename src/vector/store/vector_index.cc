#include "src/vector/store/vector_index.h"

#include <algorithm>
#include <bit>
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

namespace {

// The hit order of every exact scan: ascending distance (NaN after every number), the lower
// slot first on equal distances.
bool nearer(const RawHit& a, const RawHit& b) {
  const int c = total_compare(a.distance, b.distance);
  return c != 0 ? c < 0 : a.slot < b.slot;
}

}  // namespace

void keep_nearest(std::vector<RawHit>& hits, uint64_t k) {
  // The order of a stable sort of hits collected in slot order, in O(n log k) rather than a
  // full sort.
  if (hits.size() > k) {
    auto kth = hits.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(hits.begin(), kth, hits.end(), nearer);
    hits.erase(kth, hits.end());
  }
  std::sort(hits.begin(), hits.end(), nearer);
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

namespace {

// The k nearest of the hits offered to it, in slot order, without holding every hit: once 2k
// are held they are cut to the k nearest, and a later hit that is not nearer than the k-th of
// those is dropped at once (its slot is higher, so it loses every tie).
class NearestKept {
 public:
  NearestKept(uint64_t k, uint64_t most) : k_(std::min(k, most)) {
    hits_.reserve(static_cast<size_t>(std::min<uint64_t>(2 * k_, most)));
  }

  void offer(RawHit hit) {
    if (bounded_ && !nearer(hit, worst_)) return;
    hits_.push_back(hit);
    if (hits_.size() >= 2 * k_) cut();
  }

  std::vector<RawHit> take() && {
    keep_nearest(hits_, k_);
    return std::move(hits_);
  }

 private:
  void cut() {
    auto kth = hits_.begin() + static_cast<std::ptrdiff_t>(k_ - 1);
    std::nth_element(hits_.begin(), kth, hits_.end(), nearer);
    hits_.erase(kth + 1, hits_.end());
    worst_ = *kth;
    bounded_ = true;
  }

  uint64_t k_;
  std::vector<RawHit> hits_;
  RawHit worst_;  // the k-th nearest held after the last cut
  bool bounded_ = false;
};

// Scores the records at ascending slots into a NearestKept: four at a time with the batched
// kernels, which give the bits of one at a time, while the vectors of the next ones are
// fetched.
class ExactScorer {
 public:
  ExactScorer(distance::DistanceMetric metric, std::span<const float> query,
              const RecordStore& records, NearestKept& kept)
      : metric_(metric),
        query_(query),
        records_(records),
        kept_(kept),
        query_norm_(metric == distance::DistanceMetric::kCosine ? distance::norm_squared(query)
                                                                : 0.0f) {}

  // REQUIRES: every slot lies in the table and is not deleted.
  void score(std::span<const uint32_t> slots) {
    constexpr size_t kAhead = 8;  // vectors in flight ahead of the four scored
    const auto prefetch = [&](size_t i) {
      const std::span<const float> v = records_.vector_at(slots[i]);
      prefetch_bytes(v.data(), v.size_bytes());
    };
    for (size_t i = 0; i < slots.size() && i < kAhead; ++i) prefetch(i);
    size_t i = 0;
    for (; i + 4 <= slots.size(); i += 4) {
      for (size_t j = i + kAhead; j < slots.size() && j < i + kAhead + 4; ++j) prefetch(j);
      const std::span<const float> v[4] = {
          records_.vector_at(slots[i]), records_.vector_at(slots[i + 1]),
          records_.vector_at(slots[i + 2]), records_.vector_at(slots[i + 3])};
      const auto full = [&](std::span<const float> x) {
        return x.size() == query_.size() && !x.empty();
      };
      if (!std::all_of(v, v + 4, full)) {
        for (size_t j = 0; j < 4; ++j) score_one(slots[i + j], v[j]);
        continue;
      }
      const float* group[4] = {v[0].data(), v[1].data(), v[2].data(), v[3].data()};
      float d[4];
      switch (metric_) {
        case distance::DistanceMetric::kL2:
          distance::l2_distance_squared_x4(query_, group, d);
          for (float& x : d) x = std::sqrt(x);
          break;
        case distance::DistanceMetric::kCosine:
          distance::dot_product_x4(query_, group, d);
          for (size_t j = 0; j < 4; ++j) {
            d[j] = distance::cosine_from_parts(d[j], query_norm_, distance::norm_squared(v[j]));
          }
          break;
        case distance::DistanceMetric::kNegDot:
          distance::dot_product_x4(query_, group, d);
          for (float& x : d) x = -x;
          break;
      }
      for (size_t j = 0; j < 4; ++j) kept_.offer(RawHit{slots[i + j], d[j]});
    }
    for (; i < slots.size(); ++i) score_one(slots[i], records_.vector_at(slots[i]));
  }

 private:
  void score_one(uint32_t slot, std::span<const float> vector) {
    // An empty slot holds no vector; a record may (in a stored table) hold an empty one.
    if (vector.empty() && records_.record_at(slot) == nullptr) return;
    kept_.offer(RawHit{slot, exact_distance(metric_, query_, vector)});
  }

  distance::DistanceMetric metric_;
  std::span<const float> query_;
  const RecordStore& records_;
  NearestKept& kept_;
  float query_norm_;
};

}  // namespace

std::vector<RawHit> exact_nearest_live(distance::DistanceMetric metric,
                                       std::span<const float> query, const RecordStore& records,
                                       const SlotSet* members, uint64_t k) {
  NearestKept kept(k, records.live_count());
  if (k == 0 || records.live_count() == 0) return std::move(kept).take();
  ExactScorer scorer(metric, query, records, kept);
  const size_t slot_count = records.slot_count();
  const auto score_members = [&](const SlotSet& live) {
    live.for_each_chunk([&](std::span<const uint32_t> slots) {
      // Ascending: the slots beyond the table come last.
      const auto end = std::lower_bound(slots.begin(), slots.end(), slot_count);
      scorer.score(slots.first(static_cast<size_t>(end - slots.begin())));
      return end == slots.end();
    });
  };
  // The sets are subtracted a container at a time, which costs far less than reading the
  // deleted slots one by one when most are deleted.
  if (members == nullptr) {
    score_members(SlotSet::range(0, static_cast<uint32_t>(slot_count)) - records.deleted());
  } else if (records.deleted().empty()) {
    score_members(*members);
  } else {
    score_members(*members - records.deleted());
  }
  return std::move(kept).take();
}

DenseSlotFilter::DenseSlotFilter(const RecordStore& records, const SlotSet& bitmap)
    : slots_(records.slot_count()), words_((slots_ + 63) / 64, 0) {
  bitmap.apply_to_words(words_, true);
  records.deleted().apply_to_words(words_, false);
  // Bits past the table in the last word.
  if ((slots_ & 63) != 0) words_.back() &= (uint64_t{1} << (slots_ & 63)) - 1;
}

uint64_t DenseSlotFilter::count() const {
  uint64_t n = 0;
  for (uint64_t w : words_) n += static_cast<uint64_t>(std::popcount(w));
  return n;
}

Result<std::vector<RawHit>, CoreError> filtered_exact_scan(const FilteredQuery& q) {
  const RecordStore& records = q.records;
  if (q.query.size() != records.dimensions()) {
    return unexpected(CoreError(query_dimension_message(records.dimensions(), q.query.size())));
  }
  // A slot set names the records to score; a filter the index could not answer is tested
  // record by record.
  if (q.bitmap != nullptr) return exact_nearest_live(q.metric, q.query, records, q.bitmap, q.k);
  const nlohmann::json empty = nlohmann::json::object();
  std::vector<RawHit> hits;
  for (RecordStore::LiveEntry e : records.iter_live()) {
    if (q.filter.matches(e.record.metadata ? *e.record.metadata : empty)) {
      hits.push_back(RawHit{e.slot, exact_distance(q.metric, q.query, e.record.vector)});
    }
  }
  keep_nearest(hits, q.k);
  return hits;
}

}  // namespace kovadb::store
