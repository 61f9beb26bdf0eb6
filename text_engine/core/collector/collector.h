// Collector: what a search hands its weight to, segment by segment. The search calls
// collect_segment once per segment reader in ordinal order, then merge_segment_results with all
// the per-segment results in that order.
#pragma once

#include <cstdint>
#include <vector>

#include "text_engine/core/query/query_error.h"
#include "text_engine/core/query/segment_access.h"
#include "text_engine/core/query/weight.h"

namespace brennox::collector {

template <typename SegmentFruitT, typename FruitT>
class Collector {
 public:
  using SegmentFruit = SegmentFruitT;
  using Fruit = FruitT;

  virtual ~Collector() = default;

  // Both operations only read the collector: segments may be collected on several threads.
  // The result of one segment; `segment_ord` is the reader's position among the searcher's
  // segment readers. An error of the weight ends the search.
  virtual query::Result<SegmentFruit> collect_segment(const query::Weight& weight,
                                                      uint32_t segment_ord,
                                                      const index::SegmentReader& reader) const = 0;
  // The final result from the per-segment results, in segment-ordinal order.
  virtual query::Result<Fruit> merge_segment_results(
      std::vector<SegmentFruit> segment_results) const = 0;
};

}  // namespace brennox::collector
