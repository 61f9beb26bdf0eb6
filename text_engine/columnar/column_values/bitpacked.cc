/*
 * Stores column values as fixed-width offsets from the minimum, counted in units of the gcd, and
 * searches them by turning value bounds into offset bounds. The estimator writes the statistics
 * first and the packed offsets after them, and load takes them apart in that order. The width
 * derived from the amplitude must be the same in the size estimate, the writer and the reader.
 */
#include "text_engine/columnar/column_values/bitpacked.h"

namespace brennox::columnar {

void BitpackedReader::get_row_ids_for_value_range(ValueRange<uint64_t> range, RowRange rows,
                                                  std::vector<uint32_t>& hits) const {
  const uint64_t min = stats_.min_value;
  if (range.lo > range.hi || range.hi < min || stats_.max_value < range.lo) {
    hits.clear();
    return;
  }
  const uint64_t gcd = stats_.gcd;
  // The low end rounds up and the high end down, so a bound between two multiples takes in neither
  // neighbour wrongly. With minimum 10 and gcd 5, the range [12, 21] becomes offsets 1 to 2, the
  // values 15 and 20.
  const uint64_t lo_off = range.lo < min ? 0 : range.lo - min;
  const uint64_t lo = lo_off / gcd + (lo_off % gcd != 0 ? 1 : 0);
  const uint64_t hi = (range.hi - min) / gcd;
  const uint32_t end = rows.end < stats_.num_rows ? rows.end : stats_.num_rows;
  unpacker_.get_ids_for_value_range(lo, hi, rows.start, end, data_.as_slice(), hits);
}

std::optional<uint64_t> BitpackedCodecEstimator::estimate(const ColumnStats& stats) const {
  const uint64_t w = num_bits(stats.amplitude());
  return stats.num_bytes() + (w * stats.num_rows + 7) / 8;
}

IoResult<void> BitpackedCodecEstimator::serialize(const ColumnStats& stats,
                                                  ValueIterator<uint64_t>& values,
                                                  ByteSink& writer) const {
  KOVA_TRY(stats.serialize(writer));
  const uint8_t w = num_bits(stats.amplitude());
  const DividerU64 divider(stats.gcd);
  bitpacker::BitPacker packer;
  uint64_t chunk[512];
  while (const size_t n = values.next_batch(chunk)) {
    for (size_t i = 0; i < n; ++i) {
      KOVA_TRY(packer.write(divider.divide_exact(chunk[i] - stats.min_value), w, writer));
    }
  }
  return packer.flush(writer);
}

IoResult<BitpackedReader> BitpackedCodec::load(SharedBytes bytes) {
  KOVA_ASSIGN_OR_RETURN(ColumnStats stats, ColumnStats::deserialize(bytes));
  // deserialize has moved `bytes` past the statistics, so the size is now that of the body alone.
  KOVA_TRY(check_packed_len(bytes.size(), num_bits(stats.amplitude()), stats.num_rows));
  return BitpackedReader(std::move(bytes), stats);
}

}  // namespace brennox::columnar
