#include "src/vector/store/segment_index.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "src/vector/hnsw/index/search.h"
#include "src/vector/hnsw/types.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/record_store.h"

namespace kovadb::store {
namespace {

CoreError segment_insert_failed(const hnsw::HNSWError& e) {
  return CoreError::wrapping(e, segment_insert_failed_message(e.message()));
}

CoreError segment_search_failed(const hnsw::HNSWError& e) {
  return CoreError::wrapping(e, segment_search_failed_message(e.message()));
}

}  // namespace

Result<std::unique_ptr<SegmentIndex>, hnsw::HNSWError> SegmentIndex::make_empty(
    const hnsw::SegmentConfig& config) {
  KOVA_ASSIGN_OR_RETURN(hnsw::SegmentManager manager, hnsw::SegmentManager::make(config));
  return std::make_unique<SegmentIndex>(std::move(manager));
}

Result<std::unique_ptr<SegmentIndex>, hnsw::HNSWError> SegmentIndex::build_from_live(
    const hnsw::SegmentConfig& config, const RecordStore& records) {
  // The builder reads the vectors where the table holds them.
  std::vector<std::span<const float>> vectors;
  std::vector<uint32_t> slots;
  vectors.reserve(records.live_count());
  slots.reserve(records.live_count());
  for (RecordStore::LiveEntry e : records.iter_live()) {
    vectors.push_back(e.record.vector);
    slots.push_back(e.slot);
  }
  KOVA_ASSIGN_OR_RETURN(hnsw::SegmentManager manager, hnsw::SegmentManager::build_parallel_in_place(
                                                          config, vectors, std::move(slots)));
  return std::make_unique<SegmentIndex>(std::move(manager));
}

Result<void, CoreError> SegmentIndex::check_vector(std::span<const float> vector) const {
  if (!hnsw::all_finite_vector(vector)) {
    return unexpected(segment_insert_failed(hnsw::HNSWError::invalid_vector()));
  }
  return {};
}

Result<void, CoreError> SegmentIndex::insert(uint32_t slot, std::span<const float> vector,
                                             std::optional<uint32_t> /*replaced*/) {
  auto inserted = manager_.insert(vector, slot);
  if (!inserted.has_value()) return unexpected(segment_insert_failed(inserted.error()));
  return {};
}

Result<void, CoreError> SegmentIndex::insert_batch(const RecordStore& records,
                                                   std::span<const uint32_t> slots) {
  if (slots.size() < kParallelInsertRecords) {
    for (uint32_t slot : slots) {
      KOVA_TRY(insert(slot, records.record_at(slot)->vector, std::nullopt));
    }
    return {};
  }
  // The vectors are read where the record table holds them.
  std::vector<std::span<const float>> vectors;
  vectors.reserve(slots.size());
  for (uint32_t slot : slots) vectors.emplace_back(records.record_at(slot)->vector);
  auto inserted = manager_.insert_batch(vectors, slots);
  if (!inserted.has_value()) return unexpected(segment_insert_failed(inserted.error()));
  return {};
}

Result<std::vector<RawHit>, CoreError> SegmentIndex::search(std::span<const float> query,
                                                            uint64_t k, uint64_t ef) const {
  std::vector<RawHit> hits;
  if (k == 0) return hits;
  auto found = manager_.search(query, k, ef);
  if (!found.has_value()) return unexpected(segment_search_failed(found.error()));
  hits.reserve(found->size());
  for (const hnsw::SegmentSearchResult& h : *found) hits.push_back(RawHit{h.slot, h.distance});
  return hits;
}

Result<std::vector<RawHit>, CoreError> SegmentIndex::filtered_search(const FilteredQuery& q) const {
  const RecordStore& records = q.records;
  const uint64_t nodes = manager_.len();
  // The exact scan answers what no walk could: no slot set, no graph, a query it refuses.
  if (q.bitmap == nullptr || q.k == 0 || nodes == 0 || q.query.size() != records.dimensions() ||
      !hnsw::all_finite_vector(q.query)) {
    return filtered_exact_scan(q);
  }
  const DenseSlotFilter in_bitmap(records, *q.bitmap);
  const uint64_t passing = in_bitmap.count();
  if (scores_filter_exactly(passing, nodes, q.k, std::max(q.k, q.ef)))
    return filtered_exact_scan(q);

  std::vector<RawHit> hits;
  // Set once a segment holding a quarter of the matches or more would score its matches
  // exactly: the record table scores all of them at once, in batches, for less than the
  // segment's own one-by-one scan of its part.
  bool score_all = false;
  // One segment's graph, whose slot fields name record slots through `slots` (node ids then)
  // or themselves (when `slots` is empty). Every segment is planned by the share of the whole.
  auto walk = [&](const hnsw::HNSWIndex& graph,
                  std::span<const uint32_t> slots) -> Result<void, CoreError> {
    const uint64_t len = graph.len();
    if (score_all || len == 0 || !graph.entry_point().has_value()) return {};
    auto slot_of = [slots](uint32_t field) { return field < slots.size() ? slots[field] : field; };
    auto passes = [&](uint32_t field) { return in_bitmap(slot_of(field)); };
    const uint64_t k = std::min<uint64_t>(q.k, len);
    const uint64_t ef = std::max(k, std::min<uint64_t>(q.ef, len));
    const auto share_here = static_cast<uint64_t>(
        std::ceil(static_cast<long double>(passing) * len / static_cast<long double>(nodes)));
    // Only a segment that large leaves its exact plan to the record table; a smaller one
    // scores its own part.
    bool exact = false;
    auto found = graph.search_with_filter(q.query, k, ef, hnsw::SlotPredicate(passes), 0,
                                          share_here, 4 * share_here >= passing ? &exact : nullptr);
    if (!found.has_value()) return unexpected(segment_search_failed(found.error()));
    if (exact) {
      score_all = true;
      return {};
    }
    for (const hnsw::SearchResult& h : *found) {
      const uint32_t slot = slot_of(h.id);
      RecordRef record = records.record_at(slot);
      if (record == nullptr) continue;
      hits.push_back(RawHit{slot, exact_distance(q.metric, q.query, record->vector)});
    }
    return {};
  };
  KOVA_TRY(walk(manager_.mutable_segment().index(), manager_.mutable_segment().slots()));
  for (const auto& frozen : manager_.frozen()) KOVA_TRY(walk(frozen->graph(), frozen->slots()));
  if (score_all) return filtered_exact_scan(q);
  keep_nearest(hits, q.k);
  // Never short while enough records pass.
  if (hits.size() < std::min(q.k, passing)) return filtered_exact_scan(q);
  return hits;
}

// A checkpoint turns segments into the single graph first (merge_segments_into_graph).
Result<std::optional<BlobParts>, CoreError> SegmentIndex::stored_graph(
    const RecordStore& /*records*/) const {
  return std::optional<BlobParts>();
}

}  // namespace kovadb::store
