/*
 * Collects the best limit + offset documents of each segment, then merges the per-segment lists
 * and drops the first offset entries. collect_segment pushes scored documents into a TopNComputer
 * and returns its threshold to the weight, which can use it to pass over low scores. The offset is
 * applied only in the merge, since one segment cannot tell which of its entries are among the best
 * overall.
 */
#include "text_engine/core/collector/top_docs.h"

#include "text_engine/core/fastfield/alive_bitset.h"

namespace brennox::collector {

TopDocs TopDocs::with_limit(size_t limit) {
  KOVA_CHECK(limit > 0, "Limit must be strictly greater than 0.");
  return TopDocs(limit, 0);
}

TopDocs TopDocs::and_offset(size_t offset) const { return TopDocs(limit_, offset); }

size_t TopDocs::top_n() const {
  // Compared by subtraction, because the sum could wrap around before it was checked.
  KOVA_CHECK(offset_ <= std::numeric_limits<size_t>::max() - limit_,
             "the limit and offset of the results are too large");
  return limit_ + offset_;
}

query::Result<TopDocsFruit> TopDocs::collect_segment(const query::Weight& weight,
                                                     uint32_t segment_ord,
                                                     const index::SegmentReader& reader) const {
  // A segment yields at most max_doc entries, so a larger top_n keeps the same entries; the
  // smaller one bounds the buffer by the segment.
  const size_t top_n = std::min<size_t>(this->top_n(), query::segment_access::max_doc(reader));
  TopNComputer<uint32_t> computer(top_n);
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  const fastfield::AliveBitSet* alive = query::segment_access::alive_bitset(reader);
  if (alive == nullptr) {
    KOVA_TRY(weight.for_each_pruning(kLowest, reader, [&](query::DocId doc, float score) {
      computer.push(score, doc);
      return computer.threshold().value_or(kLowest);
    }));
  } else {
    computer.set_threshold(kLowest);
    float last_threshold = kLowest;
    KOVA_TRY(weight.for_each_pruning(kLowest, reader, [&](query::DocId doc, float score) {
      // A deleted document must stay out of the computer, where it could push out live ones. The
      // callback still owes the weight a threshold, so it repeats the last one.
      if (!alive->is_alive(doc)) return last_threshold;
      computer.push(score, doc);
      last_threshold = computer.threshold().value_or(kLowest);
      return last_threshold;
    }));
  }
  std::vector<ComparableDoc<uint32_t>> best = std::move(computer).into_sorted_vec();
  TopDocsFruit out;
  out.reserve(best.size());
  for (const auto& e : best) out.emplace_back(e.feature, common::DocAddress{segment_ord, e.doc});
  return out;
}

query::Result<TopDocsFruit> TopDocs::merge_segment_results(
    std::vector<TopDocsFruit> segment_results) const {
  size_t total = 0;
  for (const TopDocsFruit& r : segment_results) total += r.size();
  TopNComputer<common::DocAddress> computer(std::min(top_n(), total));
  for (const TopDocsFruit& r : segment_results) {
    for (const auto& [score, address] : r) computer.push(score, address);
  }
  std::vector<ComparableDoc<common::DocAddress>> best = std::move(computer).into_sorted_vec();
  TopDocsFruit out;
  // The sizes are unsigned, so without this test an offset beyond the entries found would wrap to
  // a huge reservation.
  if (best.size() > offset_) out.reserve(best.size() - offset_);
  for (size_t i = offset_; i < best.size(); ++i) out.emplace_back(best[i].feature, best[i].doc);
  return out;
}

}  // namespace brennox::collector
