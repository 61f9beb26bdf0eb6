/*
 * Fits a line to a run of values in two steps, first the slope from the two end values and then
 * the intercept from a scan of the rows, and stores it as two variable-length integers, slope
 * first. Arithmetic wraps modulo 2^64, so eval(i) plus the residual gives a value back exactly
 * even when the fit is poor.
 */
#include "text_engine/columnar/column_values/line.h"

#include <algorithm>

#include "text_engine/columnar/column_values/monotonic_mapping.h"
#include "text_engine/common/binary.h"

namespace brennox::columnar {

using common::VInt;

Line Line::train(std::span<const uint64_t> ys) {
  KOVA_CHECK(!ys.empty(), "a line needs at least one value");
  const uint32_t m = static_cast<uint32_t>(ys.size()) - 1;
  if (m == 0) return Line{};
  const uint64_t first = ys.front();
  const uint64_t last = ys[m];
  const uint64_t dy = last - first;
  Line line;
  if (dy <= kTopBit) {
    // The bound keeps dy << 32 within 64 bits.
    line.slope = dy >= (uint64_t{1} << 32) ? 0 : (dy << 32) / m;
  } else {
    const uint64_t a = first - last;
    line.slope = a >= (uint64_t{1} << 32) ? 0 : ~((a << 32) / m);
  }
  // The intercept is the candidate y_i - eval(i) whose distance above `shift` is smallest,
  // the first one on ties.
  const uint64_t shift = first - ((uint64_t{1} << 32) - 1);
  uint64_t best = first;
  // This key is 2^32 - 1, so a later candidate wins just when it lies 1 to 2^32 - 1 below the
  // first value.
  uint64_t best_key = first - shift;
  for (uint32_t i = 1; i <= m; ++i) {
    // The intercept is still 0 here, so eval gives the slope term alone.
    const uint64_t c = ys[i] - line.eval(i);
    const uint64_t key = c - shift;
    if (key < best_key) {
      best_key = key;
      best = c;
    }
  }
  line.intercept = best;
  return line;
}

IoResult<void> Line::serialize(ByteSink& sink) const {
  uint8_t buf[2 * VInt::kMaxBytes];
  uint8_t one[VInt::kMaxBytes];
  size_t n = VInt::serialize_into(slope, one);
  std::copy(one, one + n, buf);
  size_t k = VInt::serialize_into(intercept, one);
  std::copy(one, one + k, buf + n);
  return sink.write_all(Bytes(buf, n + k));
}

uint64_t Line::num_bytes() const { return VInt::num_bytes(slope) + VInt::num_bytes(intercept); }

IoResult<Line> Line::deserialize(SharedBytes& bytes) {
  Line line;
  KOVA_ASSIGN_OR_RETURN(line.slope, common::read_vint(bytes));
  KOVA_ASSIGN_OR_RETURN(line.intercept, common::read_vint(bytes));
  return line;
}

}  // namespace brennox::columnar
