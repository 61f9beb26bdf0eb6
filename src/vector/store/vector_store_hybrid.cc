// Text search with metadata, and hybrid search: a vector ranking and a text ranking fused by
// weighted reciprocal rank fusion, with or without a metadata filter and the two sub-scores.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/text/fusion.h"
#include "src/text/text_index.h"
#include "src/vector/store/errors.h"
#include "src/vector/store/vector_store.h"

namespace kovadb::store {
namespace {

// Every hybrid entry point ends in hybrid_subscore_hits, which checks the query, builds one
// ranking per side, fuses them down to k and attaches metadata by record id. The filter travels as
// a pointer, and null selects the unfiltered path on both sides. The check has to run first,
// because the text side uses text_index_ without testing it. Plain text search skips the fusion
// and shares only the metadata lookup. An error at any step ends the call, so one side's ranking
// is not returned alone.
constexpr float kDefaultAlpha = 0.5f;
constexpr uint64_t kDefaultRrfK = 60;

// Candidates per side: 2k without a filter, 4k with one (the filter thins both sides).
uint64_t candidates(uint64_t k, bool filtered) {
  const uint64_t factor = filtered ? 4 : 2;
  // The division tests for overflow before multiplying, so a huge k saturates instead of wrapping
  // to a small count. A k of 10 gives 20 candidates, or 40 with a filter.
  return k > UINT64_MAX / factor ? UINT64_MAX : k * factor;
}

}  // namespace

Result<void, CoreError> VectorStore::check_hybrid_query(std::span<const float> query) const {
  if (query.size() != record_store_.dimensions()) {
    return unexpected(
        CoreError(hybrid_query_dimension_message(record_store_.dimensions(), query.size())));
  }
  if (text_index_ == nullptr) return unexpected(text_unavailable());
  return {};
}

Result<text::Ranking, CoreError> VectorStore::hybrid_vector_ranking(
    std::span<const float> query, uint64_t k, const MetadataFilter* filter) const {
  const uint64_t n = candidates(k, filter != nullptr);
  text::Ranking ranking;
  if (filter != nullptr) {
    // The filtered search returns record ids, so its hits need none of the slot checks made below
    // for raw hits.
    KOVA_ASSIGN_OR_RETURN(SearchResults hits,
                          knn_search_with_filter_ef_readonly(query, n, *filter, std::nullopt));
    ranking.reserve(hits.size());
    for (SearchResult& hit : hits) ranking.emplace_back(std::move(hit.id), hit.distance);
    return ranking;
  }
  // The search breadth is raised to at least n, since ef_search_ may be smaller than the number of
  // candidates asked for.
  KOVA_ASSIGN_OR_RETURN(std::vector<RawHit> hits, knn_search_ef(query, n, std::max(n, ef_search_)));
  ranking.reserve(hits.size());
  for (const RawHit& hit : hits) {
    // Raw slots can be wider than the store's 32-bit ones. Without this test the cast would wrap,
    // and slot 4294967296 would be taken for slot 0.
    if (hit.slot > UINT32_MAX) continue;
    const auto slot = static_cast<uint32_t>(hit.slot);
    // Skipped hits are not replaced, so the ranking may hold fewer than n entries. The rest keep
    // the order of the search.
    if (record_store_.is_deleted(slot)) continue;
    RecordRef record = record_store_.record_at(slot);
    if (record == nullptr) continue;
    ranking.emplace_back(record->id, hit.distance);
  }
  return ranking;
}

Result<text::Ranking, CoreError> VectorStore::hybrid_text_ranking(
    std::string_view query_text, uint64_t k, const MetadataFilter* filter) const {
  const uint64_t wanted = candidates(k, filter != nullptr);
  if (filter == nullptr) return text_index_->search(query_text, wanted);
  // The best text hits among the matching records: a selective filter passes few of the best
  // hits overall, so the search widens, by the inverse of the share that passed so far, until
  // `wanted` pass or it has returned every hit. Each search returns a longer prefix of one
  // ranking, so scores and their order do not depend on how far it widened.
  auto fails = [&](const std::pair<std::string, float>& hit) {
    // A hit fails when its record is gone or has no metadata at all, even if the filter would
    // accept everything.
    RecordRef record = record_store_.get(hit.first);
    return record == nullptr || !record->metadata || !filter->matches(*record->metadata);
  };
  uint64_t limit = wanted;
  while (true) {
    KOVA_ASSIGN_OR_RETURN(text::Ranking hits, text_index_->search(query_text, limit));
    // Taken before the erase: the comparison with limit tells whether the index ran out of hits,
    // which the filtered count cannot show.
    const uint64_t returned = hits.size();
    std::erase_if(hits, fails);
    // With k of 0, wanted is 0 and the first round returns, so limit is never 0 when it is
    // multiplied below.
    if (hits.size() >= wanted || returned < limit || limit == UINT64_MAX) {
      if (hits.size() > wanted) hits.resize(wanted);
      return hits;
    }
    // At least four times as many, and enough for `wanted` at the share seen (plus a quarter).
    const uint64_t passed = hits.size();
    // With wanted and limit both 40 and 2 hits passed, the share gives 40 * 40 * 1.25 / 2 = 1000,
    // which beats the fourfold 160. With none passed there is no share to divide by, and the next
    // limit is 160.
    const long double by_share = passed == 0 ? 0.0L
                                             : static_cast<long double>(limit) *
                                                   static_cast<long double>(wanted) * 1.25L /
                                                   static_cast<long double>(passed);
    const long double next = std::max(4.0L * static_cast<long double>(limit), by_share);
    // Converting a floating value beyond the uint64_t range is undefined, so the limit is clamped
    // first. A clamped limit also ends the loop after one more search.
    limit = next >= static_cast<long double>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(next);
  }
}

std::shared_ptr<const nlohmann::json> VectorStore::result_metadata_of(std::string_view id) const {
  RecordRef record = record_store_.get(id);
  // An id without a record still yields a metadata object, so callers keep the hit rather than
  // drop it.
  return record != nullptr ? result_metadata(*record) : empty_result_metadata();
}

std::vector<HybridHit> VectorStore::attach_metadata(
    std::vector<std::pair<std::string, float>> hits) const {
  std::vector<HybridHit> out;
  out.reserve(hits.size());
  for (auto& [id, score] : hits) {
    // The lookup reads id, so it must come before id is moved into the result.
    std::shared_ptr<const nlohmann::json> metadata = result_metadata_of(id);
    out.push_back(HybridHit{std::move(id), score, std::move(metadata)});
  }
  return out;
}

std::vector<HybridSubscoreHit> VectorStore::attach_metadata_to_hybrid_results(
    std::vector<text::HybridResult> hits) const {
  std::vector<HybridSubscoreHit> out;
  out.reserve(hits.size());
  for (text::HybridResult& hit : hits) {
    // As above, hit.id is read before the whole hit is moved away.
    std::shared_ptr<const nlohmann::json> metadata = result_metadata_of(hit.id);
    out.emplace_back(std::move(hit), std::move(metadata));
  }
  return out;
}

Result<std::vector<HybridHit>, CoreError> VectorStore::search_text(std::string_view query,
                                                                   uint64_t limit) const {
  if (text_index_ == nullptr) return unexpected(text_unavailable());
  KOVA_ASSIGN_OR_RETURN(text::TextHits hits, text_index_->search(query, limit));
  return attach_metadata(std::move(hits));
}

Result<std::vector<HybridSubscoreHit>, CoreError> VectorStore::hybrid_subscore_hits(
    std::span<const float> query, std::string_view query_text, uint64_t k,
    const MetadataFilter* filter, std::optional<float> alpha, std::optional<uint64_t> rrf_k) const {
  KOVA_TRY(check_hybrid_query(query));
  KOVA_ASSIGN_OR_RETURN(text::Ranking vector_ranking, hybrid_vector_ranking(query, k, filter));
  KOVA_ASSIGN_OR_RETURN(text::Ranking text_ranking, hybrid_text_ranking(query_text, k, filter));
  // Fusion receives the wider candidate lists but the caller's own k. Defaults replace only absent
  // options, so an explicit alpha of 0 is passed on as given.
  return attach_metadata_to_hybrid_results(text::weighted_reciprocal_rank_fusion_with_subscores(
      std::move(vector_ranking), std::move(text_ranking), k, rrf_k.value_or(kDefaultRrfK),
      alpha.value_or(kDefaultAlpha)));
}

Result<std::vector<HybridHit>, CoreError> VectorStore::hybrid_hits(
    std::span<const float> query, std::string_view query_text, uint64_t k,
    const MetadataFilter* filter, std::optional<float> alpha, std::optional<uint64_t> rrf_k) const {
  // Both fusions rank alike; the sub-scores are dropped.
  KOVA_ASSIGN_OR_RETURN(std::vector<HybridSubscoreHit> fused,
                        hybrid_subscore_hits(query, query_text, k, filter, alpha, rrf_k));
  std::vector<HybridHit> out;
  out.reserve(fused.size());
  // The bindings refer to elements of the local fused vector, so ids and metadata can be moved
  // out, and the fused order is kept.
  for (auto& [hit, metadata] : fused) {
    out.push_back(HybridHit{std::move(hit.id), hit.score, std::move(metadata)});
  }
  return out;
}

Result<std::vector<HybridHit>, CoreError> VectorStore::hybrid_search_with_rrf_k(
    std::span<const float> query, std::string_view query_text, uint64_t k,
    std::optional<float> alpha, std::optional<uint64_t> rrf_k) const {
  return hybrid_hits(query, query_text, k, nullptr, alpha, rrf_k);
}

Result<std::vector<HybridHit>, CoreError> VectorStore::hybrid_search_with_filter_rrf_k(
    std::span<const float> query, std::string_view query_text, uint64_t k,
    const MetadataFilter& filter, std::optional<float> alpha, std::optional<uint64_t> rrf_k) const {
  // Passing a filter, even one that matches everything, selects the filtered path: 4k candidates,
  // and text hits without metadata are dropped.
  return hybrid_hits(query, query_text, k, &filter, alpha, rrf_k);
}

Result<std::vector<HybridSubscoreHit>, CoreError> VectorStore::hybrid_search_with_subscores(
    std::span<const float> query, std::string_view query_text, uint64_t k,
    std::optional<float> alpha, std::optional<uint64_t> rrf_k) const {
  return hybrid_subscore_hits(query, query_text, k, nullptr, alpha, rrf_k);
}

Result<std::vector<HybridSubscoreHit>, CoreError> VectorStore::hybrid_search_with_filter_subscores(
    std::span<const float> query, std::string_view query_text, uint64_t k,
    const MetadataFilter& filter, std::optional<float> alpha, std::optional<uint64_t> rrf_k) const {
  return hybrid_subscore_hits(query, query_text, k, &filter, alpha, rrf_k);
}

}  // namespace kovadb::store
