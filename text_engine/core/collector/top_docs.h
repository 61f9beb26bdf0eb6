// TopDocs: the best-scoring documents of a search. Each segment is collected through the
// weight's for_each_pruning with a threshold that rises as better documents are found, so that
// pruning weights skip blocks that cannot enter the result; the per-segment lists are then
// merged into one list, best first.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/common/check.h"
#include "text_engine/common/doc_address.h"
#include "text_engine/core/collector/collector.h"

namespace brennox::collector {

// A score and the document it belongs to (a segment's document id, or a DocAddress).
template <typename D>
struct ComparableDoc {
  float feature;
  D doc;
};

// The collector order, a total order: higher scores first, every NaN after every number (NaNs
// tie with each other), then the smaller document. Equal scores, -0.0 and 0.0 included, are
// decided by the document.
template <typename D>
bool comes_before(const ComparableDoc<D>& a, const ComparableDoc<D>& b) {
  const bool a_nan = std::isnan(a.feature);
  const bool b_nan = std::isnan(b.feature);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.feature != b.feature) return a.feature > b.feature;
  return a.doc < b.doc;
}

// Keeps the best top_n of the pairs pushed. The buffer holds 2 x max(top_n, 1) entries and never
// grows: when it is full the best top_n are selected in linear time and the rest dropped, and
// the score of the best entry dropped becomes the threshold below which later pairs are not
// kept (a pair scoring exactly the threshold may still win on document order).
template <typename D>
class TopNComputer {
 public:
  // A capacity that does not fit a size_t is a broken invariant.
  explicit TopNComputer(size_t top_n) : top_n_(top_n) {
    const size_t n = std::max<size_t>(top_n, 1);
    KOVA_CHECK(n <= std::numeric_limits<size_t>::max() / 2,
               "the number of results to keep is too large");
    capacity_ = 2 * n;
    buffer_.reserve(capacity_);
  }

  void push(float score, D doc) {
    // A NaN score is never below the threshold, so it is never dropped here.
    if (threshold_ && score < *threshold_) return;
    if (buffer_.size() == capacity_) threshold_ = truncate_top_n();
    buffer_.push_back(ComparableDoc<D>{score, doc});
  }

  // Keeps the best top_n entries (unsorted) and returns the score of the best one dropped.
  // REQUIRES: the buffer holds more than top_n entries.
  float truncate_top_n() {
    if constexpr (std::is_same_v<D, uint32_t>) {
      if (buffer_.size() <= kKeyedMax) return truncate_by_keys();
    }
    auto nth = buffer_.begin() + static_cast<std::ptrdiff_t>(top_n_);
    std::nth_element(buffer_.begin(), nth, buffer_.end(), comes_before<D>);
    const float dropped = nth->feature;
    buffer_.resize(top_n_);
    return dropped;
  }

  // The best top_n entries in collector order.
  std::vector<ComparableDoc<D>> into_sorted_vec() && {
    if (buffer_.size() > top_n_) truncate_top_n();
    std::sort(buffer_.begin(), buffer_.end(), comes_before<D>);
    return std::move(buffer_);
  }

  std::optional<float> threshold() const { return threshold_; }
  void set_threshold(float threshold) { threshold_ = threshold; }
  size_t top_n() const { return top_n_; }
  size_t capacity() const { return capacity_; }

 private:
  // Buffers of segment documents up to this size are truncated through integer keys.
  static constexpr size_t kKeyedMax = 64;

  // The collector order of a segment document as one integer, the greater first: the score's
  // order (every NaN lowest, -0.0 as 0.0), then the smaller document.
  static uint64_t order_key(const ComparableDoc<uint32_t>& e) {
    uint32_t score = 0;
    if (!std::isnan(e.feature)) {
      const auto bits = std::bit_cast<uint32_t>(e.feature + 0.0f);
      score = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    }
    return uint64_t{score} << 32 | ~e.doc;
  }

  // truncate_top_n for a short buffer of segment documents: the same entries kept (in another
  // unspecified order) and the same threshold, with integer comparisons.
  float truncate_by_keys() {
    struct Keyed {
      uint64_t key;
      ComparableDoc<D> entry;
    };
    std::array<Keyed, kKeyedMax> keyed;
    const size_t n = buffer_.size();
    for (size_t i = 0; i < n; ++i) keyed[i] = Keyed{order_key(buffer_[i]), buffer_[i]};
    const auto nth = keyed.begin() + static_cast<std::ptrdiff_t>(top_n_);
    std::nth_element(keyed.begin(), nth, keyed.begin() + static_cast<std::ptrdiff_t>(n),
                     [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
    for (size_t i = 0; i < top_n_; ++i) buffer_[i] = keyed[i].entry;
    buffer_.resize(top_n_);
    return nth->entry.feature;
  }

  std::vector<ComparableDoc<D>> buffer_;
  size_t top_n_;
  size_t capacity_;
  std::optional<float> threshold_;
};

// (score, address) pairs, best first.
using TopDocsFruit = std::vector<std::pair<float, common::DocAddress>>;

// REQUIRES of every search: the weight was built with scoring enabled.
class TopDocs final : public Collector<TopDocsFruit, TopDocsFruit> {
 public:
  // A limit of 0 is a broken invariant: "Limit must be strictly greater than 0.".
  static TopDocs with_limit(size_t limit);
  // The same collector skipping the `offset` best results.
  TopDocs and_offset(size_t offset) const;

  size_t limit() const { return limit_; }
  size_t offset() const { return offset_; }

  // The segment's best limit + offset entries. Deleted documents are never collected.
  query::Result<TopDocsFruit> collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                              const index::SegmentReader& reader) const override;
  // The global best entries after skipping `offset`, at most `limit` of them.
  query::Result<TopDocsFruit> merge_segment_results(
      std::vector<TopDocsFruit> segment_results) const override;

 private:
  TopDocs(size_t limit, size_t offset) : limit_(limit), offset_(offset) {}
  // limit + offset; a sum that does not fit a size_t is a broken invariant.
  size_t top_n() const;

  size_t limit_;
  size_t offset_;
};

}  // namespace brennox::collector
