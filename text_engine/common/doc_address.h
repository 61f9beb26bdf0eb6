// DocAddress: names one document among the segments of one searcher. The column store's
// merge uses the same struct as its row address.
#pragma once

#include <compare>
#include <cstdint>

namespace brennox::common {

// Ordered by segment ordinal, then document id. Plain 8-byte layout, no padding.
struct DocAddress {
  uint32_t segment_ord = 0;
  uint32_t doc_id = 0;

  friend constexpr auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

static_assert(sizeof(DocAddress) == 8);

}  // namespace brennox::common
