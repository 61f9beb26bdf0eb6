// The compact-space codec of 128-bit column values (IPv6 addresses): large empty gaps
// ("blanks") are cut out of the u128 space, the remaining values are numbered from 1 and each
// row's code is bit-packed.
//
// Blob: [VInt value count][codec byte 1][codes][footer][u32 footer length]; footer:
// [u64 flags = 0][VIntU128 min][VIntU128 max][VIntU128 count][u8 width][compact space].
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "text_engine/bitpacker/bitpacker.h"
#include "text_engine/columnar/column_values/column_stats.h"
#include "text_engine/columnar/column_values/column_values.h"

namespace brennox::columnar {

inline constexpr uint64_t kCostPerBlankBits = 36;
inline constexpr uint8_t kCompactSpaceCode = 1;

// The values start..end (inclusive) keep their place; start + j has code compact_start + j.
struct RangeMapping {
  u128 start = 0;
  u128 end = 0;
  uint32_t compact_start = 0;

  uint32_t compact_end() const { return compact_start + static_cast<uint32_t>(end - start); }
  bool operator==(const RangeMapping&) const = default;
};

// Disjoint, increasing ranges, numbered from code 1 (code 0 is never used); always at least
// one range.
class CompactSpace {
 public:
  CompactSpace() = default;
  explicit CompactSpace(std::vector<RangeMapping> ranges) : ranges_(std::move(ranges)) {}

  const std::vector<RangeMapping>& ranges() const { return ranges_; }
  // The last code.
  uint32_t amplitude() const { return ranges_.back().compact_end(); }

  // The code of v, or nothing with *insert_pos set to the number of ranges below v.
  std::optional<uint32_t> value_to_code(u128 v, size_t* insert_pos = nullptr) const;
  // The value of a code. REQUIRES: 1 <= code <= amplitude() (others give some value of the
  // first or last range, never an out-of-range read).
  u128 code_to_value(uint32_t code) const;

  IoResult<void> serialize(ByteSink& sink) const;
  // Reads and checks a stored space: ranges increasing and disjoint, codes below 2^32.
  static IoResult<CompactSpace> deserialize(SharedBytes& bytes);

 private:
  std::vector<RangeMapping> ranges_;
};

// A run of values to cut out, of at least 3 values.
struct BlankRange {
  u128 start = 0;
  u128 end = 0;
  u128 size() const { return end - start + 1; }
};

class CompactSpaceBuilder {
 public:
  void add_blanks(std::span<const BlankRange> blanks) {
    blanks_.insert(blanks_.end(), blanks.begin(), blanks.end());
  }
  void add_blank(BlankRange blank) { blanks_.push_back(blank); }
  bool empty() const { return blanks_.empty(); }
  // The covered runs between the blanks, numbered from 1. Overlapping or touching blanks
  // stop with "overlapping or adjacent ranges detected".
  CompactSpace finish();

 private:
  std::vector<BlankRange> blanks_;
};

// Chooses the blanks for the sorted distinct values of a column of `num_values` values: a
// blank pays when the bits it saves on every value exceed its cost. Fails when the space
// cannot be brought below 2^32 codes.
IoResult<CompactSpace> get_compact_space(std::span<const u128> distinct_sorted, uint32_t num_values,
                                         uint64_t cost_per_blank);

// Writes a 128-bit values blob.
IoResult<void> serialize_u128_based_column_values(const Iterable<u128>& values, ByteSink& writer);
IoResult<void> serialize_u128_based_column_values(std::span<const u128> values, ByteSink& writer);

// Writes a 128-bit values blob in `space` from the values' codes (1 to the space's amplitude;
// code 0 fails as a value outside the space). min and max are the smallest and largest value.
IoResult<void> serialize_compact_codes(const CompactSpace& space, u128 min, u128 max,
                                       uint32_t count, const Iterable<uint64_t>& codes,
                                       ByteSink& writer);

struct U128Header {
  uint32_t num_vals = 0;
  uint8_t codec = kCompactSpaceCode;
  // Any codec byte but 1 is "Unknown code `{code}.`".
  static IoResult<U128Header> deserialize(SharedBytes& bytes);
};

// Reads the codes of a 128-bit values blob. The open checks the footer, the compact space
// and every stored code, so reads of rows below num_vals() need no check of their own.
class CompactSpaceDecompressor final : public ColumnValues<u128> {
 public:
  // `bytes`: the blob after its header.
  static IoResult<CompactSpaceDecompressor> open(SharedBytes bytes);

  uint32_t get_code(uint32_t idx) const {
    return static_cast<uint32_t>(unpacker_.get(idx, data_.as_slice()));
  }
  u128 get_val(uint32_t idx) const override { return space_.code_to_value(get_code(idx)); }
  // Replaces `hits` with the matching rows of `rows` (clamped to num_vals()), searching in
  // code space; leaves it untouched when no value can lie in the range.
  void get_row_ids_for_value_range(ValueRange<u128> range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override;
  u128 min_value() const override { return min_; }
  u128 max_value() const override { return max_; }
  uint32_t num_vals() const override { return num_vals_; }
  std::unique_ptr<ValueIterator<u128>> iter() const override;
  // The codes of all rows, in row order.
  std::unique_ptr<ValueIterator<uint32_t>> iter_compact() const;

  const CompactSpace& space() const { return space_; }

 private:
  CompactSpaceDecompressor(SharedBytes data, CompactSpace space, uint8_t width, u128 min, u128 max,
                           uint32_t num_vals)
      : data_(std::move(data)),
        space_(std::move(space)),
        unpacker_(width),
        min_(min),
        max_(max),
        num_vals_(num_vals) {}

  SharedBytes data_;
  CompactSpace space_;
  bitpacker::BitUnpacker unpacker_;
  u128 min_;
  u128 max_;
  uint32_t num_vals_;
};

// The codes of a compact-space column seen as u64 values (they keep the values' order).
class CompactSpaceU64Accessor final : public ColumnValues<uint64_t> {
 public:
  explicit CompactSpaceU64Accessor(CompactSpaceDecompressor inner) : inner_(std::move(inner)) {}

  uint64_t get_val(uint32_t idx) const override { return inner_.get_code(idx); }
  // Codes are taken from the low 32 bits of the ends and clamped to the codes in use.
  void get_row_ids_for_value_range(ValueRange<uint64_t> range, RowRange rows,
                                   std::vector<uint32_t>& hits) const override;
  uint64_t min_value() const override;
  uint64_t max_value() const override;
  uint32_t num_vals() const override { return inner_.num_vals(); }
  std::unique_ptr<ValueIterator<uint64_t>> iter() const override;

 private:
  CompactSpaceDecompressor inner_;
};

// Opens a whole 128-bit values blob (header included).
IoResult<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_u128_mapped(SharedBytes bytes);
IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> open_u128_as_compact_u64(SharedBytes bytes);

}  // namespace brennox::columnar
