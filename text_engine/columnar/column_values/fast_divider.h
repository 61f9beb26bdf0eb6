// Exact division by a fixed u64 divisor: the divisor is split into 2^shift times an odd part,
// whose multiplicative inverse modulo 2^64 turns a division of a known multiple into a shift
// and one multiplication, and a divisibility test into one more comparison.
#pragma once

#include <bit>
#include <cstdint>

#include "src/common/check.h"

namespace brennox::columnar {

class DividerU64 {
 public:
  // REQUIRES: divisor != 0.
  explicit DividerU64(uint64_t divisor) {
    KOVA_CHECK(divisor != 0, "division by zero");
    shift_ = static_cast<uint8_t>(std::countr_zero(divisor));
    const uint64_t odd = divisor >> shift_;
    uint64_t inv = odd;  // correct to 3 bits: odd * odd == 1 mod 8
    for (int i = 0; i < 5; ++i) inv *= 2 - odd * inv;
    inverse_ = inv;
    limit_ = ~uint64_t{0} / odd;
    low_mask_ = (uint64_t{1} << shift_) - 1;
  }

  // n / divisor. REQUIRES: n is a multiple of the divisor (otherwise the result is
  // meaningless, though defined).
  uint64_t divide_exact(uint64_t n) const { return (n >> shift_) * inverse_; }

  bool divides(uint64_t n) const {
    return (n & low_mask_) == 0 && (n >> shift_) * inverse_ <= limit_;
  }

 private:
  uint64_t inverse_ = 1;
  uint64_t limit_ = ~uint64_t{0};
  uint64_t low_mask_ = 0;
  uint8_t shift_ = 0;
};

}  // namespace brennox::columnar
