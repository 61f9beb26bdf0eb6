// Filtered k-NN search over one graph: the slot predicates a caller hands in, and the planning
// helpers that pick between over-fetching the unfiltered search, the walk that keeps only
// matching nodes among its results, and scoring the matching nodes exactly. The search itself is
// hnsw::HNSWIndex::search_with_filter (declared in index/mod.h, defined in index/search.cc
// for the predicate types below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "src/common/roaring.h"
#include "src/vector/hnsw/index/mod.h"

namespace kovadb::hnsw {

// A non-owning reference to any callable bool(uint32_t slot). The callable must outlive the
// predicate; passing a temporary straight into search_with_filter is fine. For per-record
// tests such as evaluating a metadata filter against each record. The callable must be pure;
// it is called from the searching thread only.
class SlotPredicate {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, SlotPredicate> &&
             std::is_invocable_r_v<bool, const F&, uint32_t>)
  SlotPredicate(const F& f)  // NOLINT: implicit so that lambdas convert
      : object_(&f), call_([](const void* o, uint32_t slot) -> bool {
          return (*static_cast<const F*>(o))(slot);
        }) {}

  bool operator()(uint32_t slot) const { return call_(object_, slot); }

 private:
  const void* object_;
  bool (*call_)(const void*, uint32_t);
};

// Passes a slot that is not deleted, lies below slot_count and is in `allowed`: the filter
// evaluated to a slot set. Borrows both sets for the duration of one search; `deleted` may be
// null (no deletions).
struct SlotSetPredicate {
  const SlotSet* deleted = nullptr;
  uint64_t slot_count = 0;
  const SlotSet* allowed = nullptr;

  bool operator()(uint32_t slot) const {
    if (deleted != nullptr && deleted->contains(slot)) return false;
    return slot < slot_count && allowed->contains(slot);
  }
};

enum class FilterStrategy : uint8_t {
  kOverFetch,  // unfiltered search for more hits than asked, then drop the failing ones
  kAcorn,      // walk the graph keeping only passing nodes, or score those exactly
};

// Graphs up to this many nodes always over-fetch.
inline constexpr size_t kSmallGraphNodes = 1000;
// Above this estimated share of passing records the search over-fetches: the unfiltered
// search finds k passing among a few times k hits, at the cost of the filtered walk and
// without a predicate test per node met.
inline constexpr float kOverFetchSelectivity = 0.3f;
// The selectivity estimate tests at most this many nodes, spread evenly over the ids.
inline constexpr size_t kSelectivitySamples = 100;

// The estimated share of passing records: the slots of min(n, 100) nodes spaced n / samples
// apart, from node 0. 0 for an empty graph.
template <typename Predicate>
float estimate_selectivity(const HNSWIndex& index, const Predicate& predicate);
FilterStrategy choose_filter_strategy(size_t nodes, float selectivity);
// The first request of the over-fetch strategy: min(n, max(10k, ceil(k / max(sel, 0.01)))).
size_t over_fetch_count(size_t nodes, float selectivity, size_t k);
// The width of the over-fetching search: ef / sqrt(sel). The k nearest passing nodes lie
// k / sel deep in its hits, where an unfiltered search of width ef finds its k nearest k deep:
// at the asked width the search loses a few hundredths of recall on hard data (uniform
// vectors of 32 dimensions, 40 % passing) that the unfiltered search keeps; widened by
// 1 / sqrt(sel) (1.6 times at 40 %, where 1 / sel would be 2.5 times) it keeps them.
size_t over_fetch_width(size_t ef, float selectivity);

// The filtered walk reaches about as far as an unfiltered walk this many times as wide. The
// k nearest passing nodes lie k / share deep, where an unfiltered walk of width ef holds its k
// nearest ef deep: reaching ef deep alone finds them with too little margin on hard data
// (uniform vectors of 32 dimensions lose a tenth of the recall), three times as deep with the
// recall of the unfiltered search.
inline constexpr size_t kFilteredWalkReachPerEf = 3;
// The width of the filtered walk when `selected` of `total` nodes pass: 3 ef scaled by the
// passing share, at least k. Holding that many passing nodes, the walk reaches about as far
// as width 3 ef reaches without a filter, and never less far than the k nearest passing nodes.
size_t filtered_walk_width(size_t k, size_t ef, size_t selected, size_t total);
// The unfiltered width that the filtered walk's reach amounts to: 3 ef (at most total), or the
// width over which k passing nodes are spread when that is more.
size_t filtered_walk_reach(size_t k, size_t ef, size_t selected, size_t total);

// The width of a filtered walk that met `kept` passing nodes among the `scored` it scored:
// 3 ef scaled by the passing share met, at most ef. Where the passing nodes lie denser
// around the query than over the graph, the width that the whole share gives reaches less far
// than 3 ef among them; where every node passes, the walk is the unfiltered search.
size_t dense_walk_width(size_t ef, size_t scored, size_t kept);
// The filtered walk widens by dense_walk_width once it met passing nodes at over this many
// times their share.
inline constexpr long double kDenseYield = 2.0L;

// A walk of width ef scores about this many nodes per unit of ef (the neighbours of each node
// it expands). Scoring a record set one record after the other costs no more per record.
inline constexpr size_t kWalkScoresPerEf = 16;
// The width of a walk that meets only `selected` of `total` nodes and should reach as far
// among them as width ef reaches among all: ef scaled by total / selected, at most total.
size_t selective_ef(size_t ef, size_t selected, size_t total);
// Whether a filtered walk of `width` that has scored `scored` nodes and holds `kept` passing
// ones, with `selected` of `total` nodes passing, meets passing nodes too slowly to trust: the
// share predicts twice its width among the nodes scored and it holds fewer than its width, or
// the share predicts at least 8 and it holds under a quarter of the prediction. Spread evenly, the
// passing nodes fill the walk's width at about width / share scored, and fall that short once in
// hundreds of walks at the least; matches that lie in regions away from the query starve it, and
// the few the walk would find are not the nearest.
inline constexpr double kStarvedWidths = 2.0;
inline constexpr double kStarvedFewest = 8.0;
inline constexpr double kStarvedYield = 4.0;
bool walk_starved(size_t scored, size_t kept, size_t width, size_t selected, size_t total);
// Whether scoring `selected` records exactly costs less than a walk of width `walk_ef`.
bool exact_scan_cheaper(size_t selected, size_t walk_ef);

extern template float estimate_selectivity(const HNSWIndex&, const SlotPredicate&);
extern template float estimate_selectivity(const HNSWIndex&, const SlotSetPredicate&);

extern template Result<std::vector<SearchResult>, HNSWError> HNSWIndex::search_with_filter(
    std::span<const float>, size_t, size_t, const SlotPredicate&, size_t, size_t, bool*) const;
extern template Result<std::vector<uint32_t>, HNSWError> HNSWIndex::search_layer_with_filter_mono(
    std::span<const float>, std::span<const uint32_t>, size_t, uint8_t, const SlotPredicate&) const;
extern template void HNSWIndex::collect_matching_neighbors_acorn1(uint32_t, uint8_t,
                                                                  const LayerSearchState&,
                                                                  const SlotPredicate&, size_t,
                                                                  std::vector<uint32_t>&) const;
extern template void HNSWIndex::post_filter(std::vector<SearchResult>&, const SlotPredicate&);
extern template Result<std::vector<SearchResult>, HNSWError> HNSWIndex::search_with_filter(
    std::span<const float>, size_t, size_t, const SlotSetPredicate&, size_t, size_t, bool*) const;
extern template Result<std::vector<uint32_t>, HNSWError> HNSWIndex::search_layer_with_filter_mono(
    std::span<const float>, std::span<const uint32_t>, size_t, uint8_t,
    const SlotSetPredicate&) const;
extern template void HNSWIndex::collect_matching_neighbors_acorn1(uint32_t, uint8_t,
                                                                  const LayerSearchState&,
                                                                  const SlotSetPredicate&, size_t,
                                                                  std::vector<uint32_t>&) const;
extern template void HNSWIndex::post_filter(std::vector<SearchResult>&, const SlotSetPredicate&);

}  // namespace kovadb::hnsw
