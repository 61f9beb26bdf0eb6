// An integer line over row positions with a 32.32 fixed-point slope, fitted through the
// first and last of a run of values; the linear codecs store residuals against it.
#pragma once

#include <cstdint>
#include <span>

#include "text_engine/columnar/column_values/column_stats.h"

namespace brennox::columnar {

struct Line {
  // 32.32 fixed point; a falling line stores the complement of its magnitude, which read as
  // a signed number is -(magnitude + 1).
  uint64_t slope = 0;
  uint64_t intercept = 0;

  // intercept + (x * slope) >> 32, the product read as signed and shifted arithmetically;
  // all modulo 2^64 and computed on unsigned integers.
  uint64_t eval(uint32_t x) const {
    const uint64_t product = uint64_t{x} * slope;
    const uint64_t sign_fill = (product >> 63) != 0 ? ~uint64_t{0} << 32 : 0;
    return ((product >> 32) | sign_fill) + intercept;
  }

  // REQUIRES: ys is not empty.
  static Line train(std::span<const uint64_t> ys);

  IoResult<void> serialize(ByteSink& sink) const;
  uint64_t num_bytes() const;
  static IoResult<Line> deserialize(SharedBytes& bytes);

  bool operator==(const Line&) const = default;
};

}  // namespace brennox::columnar
