/*
 * Writes and reads the statistics at the head of a column blob and checks packed bodies against
 * them. serialize and deserialize must keep the same order of fields, and num_bytes must add up
 * the same four numbers, since size estimates rest on it. The amplitude is stored in place of the
 * maximum.
 */
#include "text_engine/columnar/column_values/column_stats.h"

#include "text_engine/bitpacker/bitpacker.h"
#include "text_engine/common/binary.h"

namespace brennox::columnar {

using common::VInt;

IoResult<void> ColumnStats::serialize(ByteSink& sink) const {
  uint8_t buf[4 * VInt::kMaxBytes];
  size_t n = 0;
  for (uint64_t v : {min_value, gcd, amplitude(), uint64_t{num_rows}}) {
    uint8_t one[VInt::kMaxBytes];
    size_t k = VInt::serialize_into(v, one);
    for (size_t i = 0; i < k; ++i) buf[n++] = one[i];
  }
  return sink.write_all(Bytes(buf, n));
}

uint64_t ColumnStats::num_bytes() const {
  return VInt::num_bytes(min_value) + VInt::num_bytes(gcd) + VInt::num_bytes(amplitude()) +
         VInt::num_bytes(num_rows);
}

IoResult<ColumnStats> ColumnStats::deserialize(SharedBytes& bytes) {
  KOVA_ASSIGN_OR_RETURN(uint64_t min_value, common::read_vint(bytes));
  KOVA_ASSIGN_OR_RETURN(uint64_t gcd, common::read_vint(bytes));
  KOVA_ASSIGN_OR_RETURN(uint64_t amplitude, common::read_vint(bytes));
  KOVA_ASSIGN_OR_RETURN(uint64_t num_rows, common::read_vint(bytes));
  // amplitude() divides by the gcd, so a 0 must not get past here.
  if (gcd == 0) return kovadb::unexpected(common::invalid_data("GCD of 0 is forbidden"));
  ColumnStats s;
  s.gcd = gcd;
  s.min_value = min_value;
  s.max_value = min_value + amplitude * gcd;
  s.num_rows = static_cast<uint32_t>(num_rows);
  return s;
}

// Euclid's algorithm: with gcd_ 12 and d 18 the pairs (18, 12), (12, 6), (6, 0) give 6. collect()
// calls this with both non-zero, so the result never falls back to 0.
void StatsCollector::update_gcd(uint64_t d) {
  uint64_t a = d;
  uint64_t b = gcd_;
  while (b != 0) {
    uint64_t r = a % b;
    a = b;
    b = r;
  }
  set_gcd(a);
}

uint8_t num_bits(uint64_t n) { return bitpacker::compute_num_bits(n); }

IoResult<void> check_width(uint8_t width) {
  if (width > 56 && width != 64) {
    return kovadb::unexpected(
        common::invalid_data(fmt::format("Invalid bit width {} in column values", width)));
  }
  return {};
}

// Five values of 3 bits take 15 bits and so need 2 bytes; a longer body passes.
IoResult<void> check_packed_len(uint64_t body_len, uint8_t width, uint64_t rows) {
  // width <= 64 and rows < 2^33, so the product fits.
  if (body_len < (uint64_t{width} * rows + 7) / 8) {
    return kovadb::unexpected(common::invalid_data("Column values body is too short"));
  }
  return {};
}

}  // namespace brennox::columnar
