// Unfiltered, filtered and batch vector search of VectorStore, and the batch search thread.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/vector/hnsw/index/pool.h"
#include "src/vector/hnsw/index/search.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/search.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

CoreError query_dimension_mismatch(uint64_t expected, size_t actual) {
  return CoreError(query_dimension_message(expected, actual));
}

// An index walk of width ef costs about as much as the exact scan of this many live records:
// bench/deletion_costs_bench.cc measures both on 100,000 x 128 records from 50 % to 99 %
// deleted, where one unit of width cost 450-1,200 ns and one scanned record 65-160 ns (the
// scan reads every live vector, the walk a few per unit of width): 4 to 16 records per unit,
// and the two cost the same at about 90 % deleted, where 10 live records fall on a unit.
constexpr uint64_t kScanRecordsPerWalkEf = 8;

// Whether the exact scan of `live` records costs less than a walk of width walk_ef.
bool scan_costs_less(uint64_t live, uint64_t walk_ef) {
  return walk_ef >= UINT64_MAX / kScanRecordsPerWalkEf || live <= walk_ef * kScanRecordsPerWalkEf;
}

}  // namespace

const std::shared_ptr<const nlohmann::json>& VectorStore::empty_result_metadata() {
  // One object for the whole process, held by a pointer without an owner: copying it counts no
  // references, so the many threads of a batch search do not contend for one shared count.
  static const auto* const kObject = new nlohmann::json(nlohmann::json::object());
  static const auto* const kEmpty =
      new std::shared_ptr<const nlohmann::json>(std::shared_ptr<const nlohmann::json>(), kObject);
  return *kEmpty;
}

std::shared_ptr<const nlohmann::json> VectorStore::result_metadata(const RecordView& record) {
  // An empty object reads the same as no metadata: both share the one empty result object, so
  // a hit without metadata allocates nothing.
  if (!record.metadata || (record.metadata->is_object() && record.metadata->empty())) {
    return empty_result_metadata();
  }
  return std::make_shared<const nlohmann::json>(*record.metadata);
}

Result<void, CoreError> VectorStore::check_query(std::span<const float> query) const {
  if (query.size() != record_store_.dimensions()) {
    return unexpected(query_dimension_mismatch(record_store_.dimensions(), query.size()));
  }
  return {};
}

Result<SearchResults, CoreError> VectorStore::search_with_options_readonly(
    std::span<const float> query, uint64_t k, const MetadataFilter* filter,
    std::optional<uint64_t> ef, std::optional<float> max_distance) const {
  std::vector<RawHit> hits;
  if (filter != nullptr) {
    KOVA_ASSIGN_OR_RETURN(hits, filtered_hits(query, k, *filter, ef));
  } else {
    const uint64_t ef_used = std::max(k, ef.value_or(ef_search_));
    KOVA_ASSIGN_OR_RETURN(hits, knn_search_ef(query, k, ef_used));
    // Every hit names a live record, so none is dropped on the way to results.
    if (hits.empty() && record_store_.live_count() != 0) {
      KOVA_ASSIGN_OR_RETURN(hits, knn_search_brute_force(query, k));
    }
  }
  // Only the hits the caller receives are turned into results.
  return hits_to_results(hits, max_distance);
}

SearchResults VectorStore::hits_to_results(std::span<const RawHit> hits,
                                           std::optional<float> max_distance) const {
  SearchResults out;
  out.reserve(hits.size());
  for (const RawHit& hit : hits) {
    if (max_distance.has_value() && !(hit.distance <= *max_distance)) continue;
    if (hit.slot > UINT32_MAX) continue;
    auto slot = static_cast<uint32_t>(hit.slot);
    if (record_store_.is_deleted(slot)) continue;
    RecordRef record = record_store_.record_at(slot);
    if (record == nullptr) continue;
    out.emplace_back(record->id, hit.distance, result_metadata(*record));
  }
  return out;
}

Result<std::vector<RawHit>, CoreError> VectorStore::knn_search_ef(std::span<const float> query,
                                                                  uint64_t k, uint64_t ef) const {
  KOVA_TRY(check_query(query));
  if (record_store_.live_count() == 0 && (index_ == nullptr || index_->empty())) {
    return std::vector<RawHit>{};
  }
  if (index_ == nullptr) return knn_search_brute_force(query, k);

  const uint64_t nodes = index_->node_count();
  const uint64_t linked = index_->linked_count();
  const uint64_t live = record_store_.live_count();
  if (linked <= live) return live_index_hits(query, k, k, ef);

  // The walk also meets the linked nodes of deleted and replaced records, which the results
  // cannot use: only live / linked of what it returns is usable (nodes that were never linked
  // are never met). The search walks with ef scaled by linked / live, as far as ef would
  // reach among live nodes alone, and doubles the request while fewer than k of the hits are
  // live. The walk returns every node its width holds (it finds them anyway), so that a second
  // walk is needed only when that width holds fewer than k live ones; rescored candidates cost
  // an exact distance each, so those are asked for by k scaled by linked / live. When scoring
  // the live records costs less than the walk, they are scored exactly instead. No search
  // returns more hits than the index holds nodes, and a width beyond the node count explores
  // no further, so both are capped there: a huge k reserves nothing up front. (A write rebuilds
  // the index once dead nodes pass kRebuildDeadShare of it, so the scaling stays below 2.)
  if (live == 0) return std::vector<RawHit>{};
  const uint64_t wanted = std::min(k, live);
  const uint64_t walk_ef = hnsw::selective_ef(std::max(ef, k), live, linked);
  if (scan_costs_less(live, walk_ef)) return knn_search_brute_force(query, k);
  const uint64_t scaled_k = hnsw::selective_ef(std::min(k, nodes), live, linked);
  uint64_t fetch = index_->quantized() && rescore_ ? scaled_k : std::max(scaled_k, walk_ef);
  std::vector<RawHit> hits;
  while (true) {
    KOVA_ASSIGN_OR_RETURN(hits, live_index_hits(query, k, fetch, std::max(walk_ef, fetch)));
    if (hits.size() >= wanted || fetch >= nodes) break;
    fetch = fetch > nodes / 2 ? nodes : 2 * fetch;
  }
  if (hits.size() < wanted) return knn_search_brute_force(query, k);
  return hits;
}

Result<std::vector<RawHit>, CoreError> VectorStore::live_index_hits(std::span<const float> query,
                                                                    uint64_t k, uint64_t fetch,
                                                                    uint64_t ef) const {
  const uint64_t nodes = index_->node_count();
  const uint64_t k_used = std::min<uint64_t>(fetch, nodes);
  const uint64_t ef_used = std::max(k_used, std::min<uint64_t>(std::max(ef, fetch), nodes));
  std::vector<RawHit> hits;
  if (index_->quantized() && rescore_) {
    KOVA_ASSIGN_OR_RETURN(hits,
                          index_->search_rescored(query, fetch, ef, oversample_, record_store_));
  } else if (k_used != 0) {
    KOVA_ASSIGN_OR_RETURN(hits, index_->search(query, k_used, ef_used));
  }
  std::erase_if(hits, [this](const RawHit& h) {
    return h.slot > UINT32_MAX || !record_store_.is_live(static_cast<uint32_t>(h.slot));
  });
  if (hits.size() > k) hits.resize(k);
  if (hits.empty() && record_store_.live_count() != 0) return knn_search_brute_force(query, k);
  return hits;
}

Result<std::vector<RawHit>, CoreError> VectorStore::knn_search_brute_force(
    std::span<const float> query, uint64_t k) const {
  KOVA_TRY(check_query(query));
  return exact_nearest_live(metric_, query, record_store_, nullptr, k);
}

Result<SearchResults, CoreError> VectorStore::knn_search_with_filter_ef_readonly(
    std::span<const float> query, uint64_t k, const MetadataFilter& filter,
    std::optional<uint64_t> ef) const {
  KOVA_ASSIGN_OR_RETURN(std::vector<RawHit> hits, filtered_hits(query, k, filter, ef));
  return hits_to_results(hits);
}

SlotSet VectorStore::matching_candidates(const MetadataFilter& filter,
                                         const SlotSet& candidates) const {
  const TableMetadata metadata{record_store_};
  std::vector<uint32_t> kept;
  candidates.for_each([&](uint32_t slot) {
    const nlohmann::json* md = record_store_.is_live(slot) ? metadata(slot) : nullptr;
    if (md != nullptr && filter.matches(*md)) kept.push_back(slot);
    return true;
  });
  return SlotSet::from_values(kept);
}

std::optional<SlotSet> VectorStore::search_slots(const MetadataFilter& filter) const {
  std::optional<SlotSet> slots =
      filter.evaluate_bitmap(metadata_index_, TableMetadata{record_store_});
  if (!slots.has_value() || filter.search_takes_index_equality() ||
      filter.bitmap_agrees_with_matches()) {
    return slots;
  }
  // The index tests numbers for equality by double value (3 equals 3.0 there, not in
  // matches()), so its answer holds every slot that matches() selects and maybe more, and its
  // candidates are tested record by record. A graph that would search unfiltered and test its
  // hits, for so large a share, tests far fewer records: it is left to test them itself.
  if (index_ != nullptr && index_->single_graph() != nullptr) {
    const uint64_t linked = index_->linked_count();
    const auto share = static_cast<float>(static_cast<double>(slots->cardinality()) /
                                          static_cast<double>(std::max<uint64_t>(linked, 1)));
    if (hnsw::choose_filter_strategy(linked, share) == hnsw::FilterStrategy::kOverFetch) {
      return std::nullopt;
    }
  }
  return matching_candidates(filter, *slots);
}

Result<std::vector<RawHit>, CoreError> VectorStore::filtered_hits(
    std::span<const float> query, uint64_t k, const MetadataFilter& filter,
    std::optional<uint64_t> ef) const {
  const uint64_t ef_used = std::max(k, ef.value_or(ef_search_));
  std::optional<SlotSet> bitmap = search_slots(filter);
  const FilteredQuery q{.query = query,
                        .k = k,
                        .ef = ef_used,
                        .filter = filter,
                        .bitmap = bitmap ? &*bitmap : nullptr,
                        .records = record_store_,
                        .metric = metric_};
  return index_ != nullptr ? index_->filtered_search(q) : filtered_exact_scan(q);
}

std::optional<Result<std::vector<RawHit>, CoreError>> VectorStore::single_graph_search(
    std::span<const float> query, uint64_t k, uint64_t ef) const {
  if (index_ == nullptr) return std::nullopt;
  return index_->single_graph_search(query, k, ef);
}

bool VectorStore::single_graph_quantized() const {
  return index_ != nullptr && index_->single_graph() != nullptr && index_->quantized();
}

std::vector<VectorStore::BatchOutcome> VectorStore::search_batch_with_metadata(
    std::span<const std::vector<float>> queries, uint64_t k, std::optional<uint64_t> ef) const {
  std::vector<BatchOutcome> out(queries.size());
  search_batch_with_metadata(
      queries, k, ef, [&out](size_t i, BatchOutcome outcome) { out[i] = std::move(outcome); });
  return out;
}

void VectorStore::search_batch_with_metadata(std::span<const std::vector<float>> queries,
                                             uint64_t k, std::optional<uint64_t> ef,
                                             const BatchDone& done) const {
  // Every thread takes the next query in order, one at a time: a caller that takes the
  // outcomes in order has little left to do after the last search, and no thread is left with
  // a range of queries while the others are done.
  std::atomic<size_t> next{0};
  hnsw::on_pool_threads([&] {
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < queries.size();
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      done(i, search_with_options_readonly(queries[i], k, nullptr, ef, std::nullopt));
    }
  });
}

BatchSearchThread::BatchSearchThread(UnderHold under_hold,
                                     std::span<const std::vector<float>> queries, uint64_t k,
                                     std::optional<uint64_t> ef, VectorStore::BatchDone done,
                                     std::function<void()> ended)
    : thread_([this, under_hold = std::move(under_hold), queries, k, ef, done = std::move(done),
               ended = std::move(ended)] {
        try {
          under_hold([&](const VectorStore& store) {
            store.search_batch_with_metadata(queries, k, ef, done);
          });
        } catch (...) {
          failure_ = std::current_exception();
        }
        ended();
      }) {}

BatchSearchThread::~BatchSearchThread() {
  if (thread_.joinable()) thread_.join();
}

void BatchSearchThread::finish() {
  if (thread_.joinable()) thread_.join();
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace kovadb::store
