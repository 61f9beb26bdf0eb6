// Statistics of a column's internal u64 values (minimum, maximum, gcd of the differences and
// the row count), their serialised form at the head of every column-values blob, and the
// running collector that gathers them in one pass.
#pragma once

#include <cstdint>
#include <optional>

#include "text_engine/columnar/column_values/fast_divider.h"
#include "text_engine/common/file_slice.h"
#include "text_engine/common/io.h"

namespace brennox::columnar {

using common::Bytes;
using common::ByteSink;
using common::IoResult;
using common::SharedBytes;

struct ColumnStats {
  uint64_t gcd = 1;  // never 0
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  uint32_t num_rows = 0;

  // (max - min) / gcd.
  uint64_t amplitude() const { return (max_value - min_value) / gcd; }

  // Four VInts: minimum, gcd, amplitude, row count.
  IoResult<void> serialize(ByteSink& sink) const;
  uint64_t num_bytes() const;
  // Reads the four VInts from the front of `bytes`. A stored gcd of 0 is "GCD of 0 is
  // forbidden"; the maximum is rebuilt modulo 2^64.
  static IoResult<ColumnStats> deserialize(SharedBytes& bytes);

  bool operator==(const ColumnStats&) const = default;
};

class StatsCollector {
 public:
  void collect(uint64_t value) {
    if (!seen_) {
      seen_ = true;
      min_ = max_ = first_ = value;
      num_rows_ = 1;
      return;
    }
    min_ = value < min_ ? value : min_;
    max_ = value > max_ ? value : max_;
    ++num_rows_;
    if (gcd_ == 1) return;  // it cannot change any more
    const uint64_t d = value > first_ ? value - first_ : first_ - value;
    if (d == 0) return;
    if (gcd_ == 0) {
      set_gcd(d);
    } else if (!divider_.divides(d)) {
      update_gcd(d);
    }
  }

  // gcd 1 when none was found; minimum and maximum 0 without values.
  ColumnStats stats() const {
    ColumnStats s;
    s.gcd = gcd_ == 0 ? 1 : gcd_;
    s.min_value = min_;
    s.max_value = max_;
    s.num_rows = num_rows_;
    return s;
  }

 private:
  void set_gcd(uint64_t g) {
    gcd_ = g;
    divider_ = DividerU64(g);
  }
  void update_gcd(uint64_t d);

  uint64_t min_ = 0;
  uint64_t max_ = 0;
  uint64_t first_ = 0;
  uint64_t gcd_ = 0;  // 0: not set yet
  DividerU64 divider_{1};
  uint32_t num_rows_ = 0;
  bool seen_ = false;
};

// The column-store bit width of n: its significant bits, 64 above 56.
uint8_t num_bits(uint64_t n);
// Rejects stored widths that the bit unpacker does not accept (57 to 63 and above 64).
IoResult<void> check_width(uint8_t width);
// Rejects a bit-packed body shorter than `rows` values of `width` bits need.
IoResult<void> check_packed_len(uint64_t body_len, uint8_t width, uint64_t rows);

}  // namespace brennox::columnar
