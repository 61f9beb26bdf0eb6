/*
 * Stores 128-bit values as codes of at most 32 bits by leaving large unused gaps between the
 * values out of the numbering. The writer makes one pass to gather the distinct values, picks the
 * gaps worth dropping, numbers the remaining ranges upwards from 1, and makes a second pass to
 * pack the codes. Opening a blob works backwards from its last four bytes and checks every stored
 * code once, which the later reads rely on. Codes rise with the values, so a range of values can
 * be searched as a range of codes without decoding rows.
 */
#include "text_engine/columnar/column_values/compact_space.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "text_engine/common/binary.h"

namespace brennox::columnar {

using common::VInt;
using common::VIntU128;

namespace {

constexpr u128 kU128Max = ~u128{0};

// Significant bits of v, 0 for 0 because countl_zero of a zero word is 64. For 2^64 the high word
// is 1 with 63 leading zeros, which gives 65.
uint32_t u128_bits(u128 v) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 128 - static_cast<uint32_t>(std::countl_zero(hi));
  return 64 - static_cast<uint32_t>(std::countl_zero(static_cast<uint64_t>(v)));
}

common::IoError corrupt(const char* what) {
  return common::invalid_data(std::string("Corrupt compact space column: ") + what);
}

// A max-heap of blanks keyed by size, laid out in an array. Its order among equal sizes is
// part of the result, so the sifting rules are fixed: a pushed blank rises while its parent
// is strictly smaller; popping walks the hole from the root down to a leaf, always
// promoting the larger child (the right one on ties), puts the last element there and lets
// it rise.
class BlankHeap {
 public:
  void push(BlankRange b) {
    data_.push_back(b);
    sift_up(data_.size() - 1);
  }
  bool empty() const { return data_.empty(); }
  // Must not be called on an empty heap. The last element fills the hole at the root, so the array
  // stays without gaps.
  BlankRange pop() {
    BlankRange last = data_.back();
    data_.pop_back();
    if (data_.empty()) return last;
    BlankRange top = data_[0];
    data_[0] = last;
    sift_down_to_bottom();
    return top;
  }

 private:
  void sift_up(size_t pos) {
    BlankRange item = data_[pos];
    while (pos > 0) {
      size_t parent = (pos - 1) / 2;
      if (item.size() <= data_[parent].size()) break;
      data_[pos] = data_[parent];
      pos = parent;
    }
    data_[pos] = item;
  }
  void sift_down_to_bottom() {
    const size_t end = data_.size();
    BlankRange item = data_[0];
    size_t pos = 0;
    size_t child = 1;
    while (child + 1 < end) {
      if (data_[child].size() <= data_[child + 1].size()) ++child;
      data_[pos] = data_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    // With an even number of elements the last parent has a left child only, which the loop above
    // skips because it needs two children to compare.
    if (child == end - 1) {
      data_[pos] = data_[child];
      pos = child;
    }
    // The item has to be in place before sift_up, which reads it back from data_[pos]. It may be
    // larger than the children promoted on the way down, so it can rise again.
    data_[pos] = item;
    sift_up(pos);
  }

  std::vector<BlankRange> data_;
};

}  // namespace

// --- CompactSpace ----------------------------------------------------------------------

std::optional<uint32_t> CompactSpace::value_to_code(u128 v, size_t* insert_pos) const {
  // The first range ending at or after v is the only one that can hold it, as the ranges are
  // sorted and disjoint. With [10, 12] coded from 1 and [100, 100] coded 4, the value 11 gives
  // code 2. The value 50 gives nothing and an insert_pos of 1, the range after the gap; past the
  // last range insert_pos is the number of ranges. On a hit insert_pos is left untouched.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), v,
                             [](const RangeMapping& r, u128 x) { return r.end < x; });
  if (it != ranges_.end() && it->start <= v) {
    return it->compact_start + static_cast<uint32_t>(v - it->start);
  }
  if (insert_pos != nullptr) *insert_pos = static_cast<size_t>(it - ranges_.begin());
  return std::nullopt;
}

u128 CompactSpace::code_to_value(uint32_t code) const {
  // Finds the first range that starts above the code and steps back to the one that owns it. The
  // code must lie between 1 and the amplitude, since nothing here rejects others.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                             [](uint32_t c, const RangeMapping& r) { return c < r.compact_start; });
  if (it != ranges_.begin()) --it;
  return it->start + (code - it->compact_start);
}

IoResult<void> CompactSpace::serialize(ByteSink& sink) const {
  KOVA_TRY(common::serialize(VInt{ranges_.size()}, sink));
  // Each range is written as its distance from the previous end and its length less one. [10, 12]
  // and [100, 100] become the count 2, then 10, 2, 88, 0. The codes are not stored, because
  // deserialize numbers the ranges again in the same order.
  u128 prev_end = 0;
  for (const RangeMapping& r : ranges_) {
    KOVA_TRY(VIntU128::serialize(r.start - prev_end, sink));
    KOVA_TRY(VIntU128::serialize(r.end - r.start, sink));
    prev_end = r.end;
  }
  return {};
}

IoResult<CompactSpace> CompactSpace::deserialize(SharedBytes& bytes) {
  KOVA_ASSIGN_OR_RETURN(uint64_t count, common::read_vint(bytes));
  if (count == 0) return kovadb::unexpected(corrupt("no range"));
  // Every range takes at least two bytes, which bounds the reservation; a short footer fails
  // in the loop.
  std::vector<RangeMapping> ranges;
  ranges.reserve(std::min<uint64_t>(count, bytes.size() / 2 + 1));
  u128 prev_end = 0;
  uint64_t next_code = 1;
  for (uint64_t i = 0; i < count; ++i) {
    KOVA_ASSIGN_OR_RETURN(u128 gap, common::read_vint_u128(bytes));
    KOVA_ASSIGN_OR_RETURN(u128 len, common::read_vint_u128(bytes));
    RangeMapping r;
    r.start = prev_end + gap;
    // A start below the previous end means that the addition wrapped around. A gap of 0 is valid
    // for the first range alone, which may begin at value 0; later it would make two ranges share
    // a value.
    if (r.start < prev_end || (i > 0 && gap == 0)) {
      return kovadb::unexpected(corrupt("ranges out of order"));
    }
    r.end = r.start + len;
    if (r.end < r.start || len >= (u128{1} << 32)) {
      return kovadb::unexpected(corrupt("range too long"));
    }
    // next_code can be exactly 2^32 here and turn into 0, but the range adds at least one more
    // code, so the check below then rejects it.
    r.compact_start = static_cast<uint32_t>(next_code);
    next_code += static_cast<uint64_t>(len) + 1;
    // next_code is one past the last code used, so 2^32 itself is still allowed: the last code is
    // then 2^32 - 1.
    if (next_code > (uint64_t{1} << 32)) return kovadb::unexpected(corrupt("codes beyond 32 bits"));
    ranges.push_back(r);
    prev_end = r.end;
  }
  return CompactSpace(std::move(ranges));
}

// --- Building ---------------------------------------------------------------------------

CompactSpace CompactSpaceBuilder::finish() {
  // Blanks are added in order of size, not position, while the walk below needs neighbours side by
  // side.
  std::sort(blanks_.begin(), blanks_.end(),
            [](const BlankRange& a, const BlankRange& b) { return a.start < b.start; });
  std::vector<std::pair<u128, u128>> covered;
  if (!blanks_.empty() && blanks_.front().start != 0) {
    covered.emplace_back(0, blanks_.front().start - 1);
  }
  for (size_t i = 1; i < blanks_.size(); ++i) {
    const BlankRange& left = blanks_[i - 1];
    const BlankRange& right = blanks_[i];
    // Two blanks that touch would leave an empty range between them, and its end would come out
    // below its start.
    KOVA_CHECK(left.end < right.start && right.start - left.end > 1,
               "overlapping or adjacent ranges detected");
    covered.emplace_back(left.end + 1, right.start - 1);
  }
  if (!blanks_.empty() && blanks_.back().end != kU128Max) {
    covered.emplace_back(blanks_.back().end + 1, kU128Max);
  }
  // Without any blank there is nothing to take the complement of. The space is then the single
  // value 0 with code 1, which is what an empty column gets.
  if (covered.empty()) covered.emplace_back(0, 0);
  std::vector<RangeMapping> ranges;
  ranges.reserve(covered.size());
  uint32_t code = 1;
  for (auto [start, end] : covered) {
    ranges.push_back(RangeMapping{start, end, code});
    code += static_cast<uint32_t>(end - start + 1);
  }
  return CompactSpace(std::move(ranges));
}

// Starts from the whole span between the smallest and largest value and drops gaps, largest first,
// while that pays. The input must be ascending and free of duplicates, as the differences are
// unsigned. An error comes back when the remaining space still needs more than 32 bits.
IoResult<CompactSpace> get_compact_space(std::span<const u128> distinct_sorted, uint32_t num_values,
                                         uint64_t cost_per_blank) {
  CompactSpaceBuilder builder;
  if (distinct_sorted.empty()) return builder.finish();
  BlankHeap heap;
  for (size_t i = 1; i < distinct_sorted.size(); ++i) {
    const u128 a = distinct_sorted[i - 1];
    const u128 c = distinct_sorted[i];
    // Gaps of one or two unused values are not considered: 10 and 14 give the blank 11 to 13,
    // while 10 and 13 give none.
    if (c - a >= 4) heap.push(BlankRange{a + 1, c - 1});
  }
  const u128 min = distinct_sorted.front();
  const u128 max = distinct_sorted.back();
  // The span of all 128-bit values has 2^128 members, which would wrap to 0, so it is held at the
  // largest number.
  u128 amplitude = max - min == kU128Max ? kU128Max : max - min + 1;
  // What lies outside the minimum and maximum is dropped without weighing its cost, since the
  // amplitude above does not count it.
  if (min != 0) builder.add_blank(BlankRange{0, min - 1});
  if (max != kU128Max) builder.add_blank(BlankRange{max + 1, kU128Max});
  uint32_t amplitude_bits = u128_bits(amplitude);

  std::vector<BlankRange> staged;
  u128 staged_sum = 0;
  while (!heap.empty()) {
    BlankRange blank = heap.pop();
    staged.push_back(blank);
    staged_sum += blank.size();
    const u128 new_amplitude = amplitude - staged_sum;
    const uint32_t new_bits = u128_bits(new_amplitude);
    // A blank that does not shorten the code on its own stays staged, and its size counts together
    // with that of the next ones. Blanks still staged when the heap runs empty are not dropped
    // from the space.
    if (new_bits == amplitude_bits) continue;
    const uint64_t saved = uint64_t{amplitude_bits - new_bits} * num_values;
    const uint64_t cost = uint64_t{staged.size()} * cost_per_blank;
    // Above 32 bits every saving is taken, whatever it costs, because such codes cannot be stored.
    // Below that the saving has to win: going from 1000 to 200 values cuts 10 bits to 8, which for
    // 100 rows saves 200 bits, so one blank pays if it costs less than 200.
    if (amplitude_bits > 32 || cost < saved) {
      builder.add_blanks(staged);
      staged.clear();
      staged_sum = 0;
      amplitude = new_amplitude;
      amplitude_bits = new_bits;
    }
  }
  if (amplitude_bits > 32) {
    return kovadb::unexpected(common::IoError(
        common::IoErrorKind::kInvalidInput,
        "Too many distinct values for the compact space of a column (more than 32 bits)"));
  }
  if (builder.empty() && !staged.empty()) builder.add_blank(staged.front());
  return builder.finish();
}

// --- Writing ----------------------------------------------------------------------------

namespace {

// [VInt count][codec byte][codes][footer][u32 footer length]; code 0 names no value.
template <typename ForEachCode>
IoResult<void> write_codes(const CompactSpace& space, u128 min, u128 max, uint32_t count,
                           const ForEachCode& for_each_code, ByteSink& writer) {
  const uint32_t amplitude = space.amplitude();
  const uint8_t width = static_cast<uint8_t>(u128_bits(amplitude));
  // The writer needs a space that ends at the maximum, so that its code is the highest and fits
  // the width just derived. A maximum without a code fails this check as well.
  KOVA_CHECK(space.value_to_code(max) == amplitude, "could not convert max value to compact space");

  KOVA_TRY(common::serialize(VInt{count}, writer));
  KOVA_TRY(common::serialize<uint8_t>(kCompactSpaceCode, writer));
  bitpacker::BitPacker packer;
  IoResult<void> status;
  for_each_code([&](uint64_t code) {
    // for_each_code cannot be stopped from in here, so after the first failure the remaining codes
    // are ignored and that first status is kept.
    if (!status.has_value()) return;
    if (code == 0) {
      status = kovadb::unexpected(
          common::invalid_data("Could not convert value to compact_space. This is a bug."));
      return;
    }
    status = packer.write(code, width, writer);
  });
  KOVA_TRY(std::move(status));
  KOVA_TRY(packer.flush(writer));

  // The footer is built in memory because its length is written after it, where open() looks
  // first. open() reads the fields in this same order.
  common::VecSink footer;
  KOVA_TRY(common::serialize<uint64_t>(0, footer));
  KOVA_TRY(VIntU128::serialize(min, footer));
  KOVA_TRY(VIntU128::serialize(max, footer));
  KOVA_TRY(VIntU128::serialize(count, footer));
  KOVA_TRY(common::serialize<uint8_t>(width, footer));
  KOVA_TRY(space.serialize(footer));
  KOVA_TRY(writer.write_all(footer.buffer()));
  return common::serialize<uint32_t>(static_cast<uint32_t>(footer.buffer().size()), writer);
}

// Calls for_each twice, so both calls must yield the same values in the same order. The space is
// settled before the first byte goes out, so too many distinct values fail with nothing written.
template <typename ForEach>
IoResult<void> write_u128_values(const ForEach& for_each, ByteSink& writer) {
  // Distinct values, deduplicated whenever the buffer has doubled.
  std::vector<u128> distinct;
  size_t dedup_at = size_t{1} << 16;
  uint32_t count = 0;
  auto dedup = [&] {
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  };
  for_each([&](u128 v) {
    ++count;
    distinct.push_back(v);
    if (distinct.size() >= dedup_at) {
      dedup();
      // If 50000 values remain after a dedup the next one waits for 100000, and if 10000 remain it
      // stays at 65536. The buffer thus follows the number of distinct values, and sorting does
      // not repeat on each new value.
      dedup_at = std::max(dedup_at, 2 * distinct.size());
    }
  });
  dedup();
  // An empty column uses 0 for both, which is the one value in the space that get_compact_space
  // returns for no input.
  const u128 min = distinct.empty() ? 0 : distinct.front();
  const u128 max = distinct.empty() ? 0 : distinct.back();
  KOVA_ASSIGN_OR_RETURN(CompactSpace space, get_compact_space(distinct, count, kCostPerBlankBits));
  distinct = {};
  return write_codes(
      space, min, max, count,
      [&](const auto& fn) {
        for_each([&](u128 v) {
          std::optional<uint32_t> code = space.value_to_code(v);
          // A value without a code is passed on as 0, which write_codes turns into an error. This
          // happens if the second pass yields a value from a dropped gap.
          fn(code ? uint64_t{*code} : 0);
        });
      },
      writer);
}

}  // namespace

IoResult<void> serialize_u128_based_column_values(const Iterable<u128>& values, ByteSink& writer) {
  return write_u128_values(
      [&](const auto& fn) {
        // The iterator is made inside the callback so that each of the two passes begins at the
        // first value.
        std::unique_ptr<ValueIterator<u128>> it = values.boxed_iter();
        while (std::optional<u128> v = it->next()) fn(*v);
      },
      writer);
}

// Writes codes that already follow the numbering of `space`, in a single pass and without looking
// at values. `count` must equal the number of codes yielded, since open() sizes its reads by it,
// and the codes must not exceed the amplitude, from which their width is taken.
IoResult<void> serialize_compact_codes(const CompactSpace& space, u128 min, u128 max,
                                       uint32_t count, const Iterable<uint64_t>& codes,
                                       ByteSink& writer) {
  return write_codes(
      space, min, max, count,
      [&](const auto& fn) {
        std::unique_ptr<ValueIterator<uint64_t>> it = codes.boxed_iter();
        uint64_t chunk[256];
        while (const size_t n = it->next_batch(chunk)) {
          for (size_t i = 0; i < n; ++i) fn(chunk[i]);
        }
      },
      writer);
}

IoResult<void> serialize_u128_based_column_values(std::span<const u128> values, ByteSink& writer) {
  return write_u128_values(
      [&](const auto& fn) {
        for (u128 v : values) fn(v);
      },
      writer);
}

// --- Reading ----------------------------------------------------------------------------

IoResult<U128Header> U128Header::deserialize(SharedBytes& bytes) {
  KOVA_ASSIGN_OR_RETURN(uint64_t count, common::read_vint(bytes));
  KOVA_ASSIGN_OR_RETURN(uint8_t codec, common::deserialize<uint8_t>(bytes));
  if (codec != kCompactSpaceCode) {
    return kovadb::unexpected(common::invalid_data(fmt::format("Unknown code `{}.`", codec)));
  }
  return U128Header{static_cast<uint32_t>(count), codec};
}

IoResult<CompactSpaceDecompressor> CompactSpaceDecompressor::open(SharedBytes bytes) {
  // Without this check the subtractions of 4 below would wrap around on a shorter blob.
  if (bytes.size() < 4) return kovadb::unexpected(corrupt("blob too short"));
  uint32_t footer_len;
  // Copied rather than read through a pointer, because the codes and the footer can end at any
  // alignment.
  std::memcpy(&footer_len, bytes.data() + bytes.size() - 4, 4);
  const size_t before = bytes.size() - 4;
  if (footer_len > before) return kovadb::unexpected(corrupt("footer length beyond the blob"));
  const size_t codes_len = before - footer_len;
  SharedBytes footer = bytes.slice(codes_len, before);
  KOVA_TRY(common::deserialize<uint64_t>(footer));
  KOVA_ASSIGN_OR_RETURN(u128 min, common::read_vint_u128(footer));
  KOVA_ASSIGN_OR_RETURN(u128 max, common::read_vint_u128(footer));
  KOVA_ASSIGN_OR_RETURN(u128 count128, common::read_vint_u128(footer));
  KOVA_ASSIGN_OR_RETURN(uint8_t width, common::deserialize<uint8_t>(footer));
  KOVA_ASSIGN_OR_RETURN(CompactSpace space, CompactSpace::deserialize(footer));
  const uint32_t count = static_cast<uint32_t>(count128);

  // Codes are unpacked into 32-bit slots, in the check below and in later reads.
  if (width > 32) return kovadb::unexpected(corrupt("code width above 32"));
  KOVA_TRY(check_packed_len(codes_len, width, count));
  // The accessor at the end takes the codes of both without testing them, so they have to exist.
  if (min > max || !space.value_to_code(min) || !space.value_to_code(max)) {
    return kovadb::unexpected(corrupt("minimum or maximum outside the space"));
  }
  // Every stored code must name a value, so that reads need no check of their own.
  const bitpacker::BitUnpacker unpacker(width);
  const uint32_t amplitude = space.amplitude();
  uint32_t buf[1024];
  // Checks in chunks of 1024 codes. n never exceeds the rows left, so `start` lands exactly on
  // `count` and cannot wrap.
  for (uint32_t start = 0; start < count;) {
    const uint32_t n = std::min<uint32_t>(1024, count - start);
    unpacker.get_batch_u32s(start, bytes.as_slice().first(codes_len), std::span(buf, n));
    for (uint32_t i = 0; i < n; ++i) {
      if (buf[i] == 0 || buf[i] > amplitude) {
        return kovadb::unexpected(corrupt("stored code outside the space"));
      }
    }
    start += n;
  }
  return CompactSpaceDecompressor(std::move(bytes), std::move(space), width, min, max, count);
}

void CompactSpaceDecompressor::get_row_ids_for_value_range(ValueRange<u128> range, RowRange rows,
                                                           std::vector<uint32_t>& hits) const {
  if (range.lo > range.hi) return;
  const uint32_t end = rows.end < num_vals_ ? rows.end : num_vals_;
  size_t lo_pos = 0;
  size_t hi_pos = 0;
  const std::optional<uint32_t> lo_code = space_.value_to_code(range.lo, &lo_pos);
  const std::optional<uint32_t> hi_code = space_.value_to_code(range.hi, &hi_pos);
  // Both ends fall into the same gap, so no value can match. This return also guards the indexing
  // below: a low end past the last range, or a high end before the first, always has its partner
  // in the same place.
  if (!lo_code && !hi_code && lo_pos == hi_pos) return;
  const auto& ranges = space_.ranges();
  // An end inside a gap moves inwards to the nearest code. With [10, 12] coded 1 to 3 and [100,
  // 100] coded 4, the range [11, 50] searches codes 2 to 3, and [50, 200] searches code 4 alone.
  const uint32_t low = lo_code ? *lo_code : ranges[lo_pos].compact_start;
  const uint32_t high = hi_code ? *hi_code : ranges[hi_pos - 1].compact_end();
  unpacker_.get_ids_for_value_range(low, high, rows.start, end, data_.as_slice(), hits);
}

namespace {

// Borrows the decompressor, which must outlive the iterator. The row count is taken once at the
// start, and that is what keeps get_code within the stored rows.
class CodeIterator final : public ValueIterator<uint32_t> {
 public:
  explicit CodeIterator(const CompactSpaceDecompressor& d) : d_(&d), end_(d.num_vals()) {}
  std::optional<uint32_t> next() override {
    if (next_ >= end_) return std::nullopt;
    return d_->get_code(next_++);
  }
  std::pair<size_t, std::optional<size_t>> size_hint() const override {
    return {end_ - next_, end_ - next_};
  }

 private:
  const CompactSpaceDecompressor* d_;
  uint32_t next_ = 0;
  uint32_t end_;
};

// Pulls codes and hands them out through `map`.
template <typename T, typename Map>
class MappedCodeIterator final : public ValueIterator<T> {
 public:
  MappedCodeIterator(const CompactSpaceDecompressor& d, Map map) : codes_(d), map_(map) {}
  std::optional<T> next() override {
    std::optional<uint32_t> c = codes_.next();
    if (!c) return std::nullopt;
    return map_(*c);
  }
  std::pair<size_t, std::optional<size_t>> size_hint() const override { return codes_.size_hint(); }

 private:
  CodeIterator codes_;
  Map map_;
};

template <typename T, typename Map>
std::unique_ptr<ValueIterator<T>> map_codes(const CompactSpaceDecompressor& d, Map map) {
  return std::make_unique<MappedCodeIterator<T, Map>>(d, map);
}

}  // namespace

std::unique_ptr<ValueIterator<u128>> CompactSpaceDecompressor::iter() const {
  // The lambda holds a pointer into this object, so the decompressor must neither move nor be
  // destroyed while the iterator is in use.
  const CompactSpace* space = &space_;
  return map_codes<u128>(*this, [space](uint32_t c) { return space->code_to_value(c); });
}

std::unique_ptr<ValueIterator<uint32_t>> CompactSpaceDecompressor::iter_compact() const {
  return std::make_unique<CodeIterator>(*this);
}

void CompactSpaceU64Accessor::get_row_ids_for_value_range(ValueRange<uint64_t> range, RowRange rows,
                                                          std::vector<uint32_t>& hits) const {
  const uint32_t amplitude = inner_.space().amplitude();
  const uint32_t lo = std::max<uint32_t>(static_cast<uint32_t>(range.lo), 1);
  const uint32_t hi = static_cast<uint32_t>(range.hi);
  if (hi == 0 || lo > amplitude) return;  // no code lies in the range
  // code_to_value needs a code that exists, hence at least 1 at the low end and at most the
  // amplitude at the high end.
  const uint32_t hi_clamped = std::min(hi, amplitude);
  const CompactSpace& space = inner_.space();
  // The inner search takes values, so the codes are turned into values here and back into the same
  // codes there. Order is kept both ways.
  inner_.get_row_ids_for_value_range({space.code_to_value(lo), space.code_to_value(hi_clamped)},
                                     rows, hits);
}

// Codes rise with the values, so the code of the smallest value is also the smallest code, and
// likewise for the maximum below.
uint64_t CompactSpaceU64Accessor::min_value() const {
  return *inner_.space().value_to_code(inner_.min_value());  // checked at open
}

uint64_t CompactSpaceU64Accessor::max_value() const {
  return *inner_.space().value_to_code(inner_.max_value());
}

std::unique_ptr<ValueIterator<uint64_t>> CompactSpaceU64Accessor::iter() const {
  return map_codes<uint64_t>(inner_, [](uint32_t c) { return uint64_t{c}; });
}

namespace {

IoResult<CompactSpaceDecompressor> open_blob(SharedBytes bytes) {
  // The header is consumed from the front of `bytes`, which leaves the codes at offset 0, where
  // open() expects them.
  KOVA_TRY(U128Header::deserialize(bytes));
  return CompactSpaceDecompressor::open(std::move(bytes));
}

}  // namespace

IoResult<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_u128_mapped(SharedBytes bytes) {
  KOVA_ASSIGN_OR_RETURN(CompactSpaceDecompressor d, open_blob(std::move(bytes)));
  using View = MonotonicMappingColumn<CompactSpaceDecompressor, InternalToValue<Ipv6Addr>, u128>;
  return std::shared_ptr<const ColumnValues<Ipv6Addr>>(std::make_shared<View>(std::move(d)));
}

IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> open_u128_as_compact_u64(
    SharedBytes bytes) {
  // The same blob that open_u128_mapped reads as addresses, here seen as its codes. They compare
  // like the values but have meaning only within this column's space.
  KOVA_ASSIGN_OR_RETURN(CompactSpaceDecompressor d, open_blob(std::move(bytes)));
  return std::shared_ptr<const ColumnValues<uint64_t>>(
      std::make_shared<CompactSpaceU64Accessor>(std::move(d)));
}

}  // namespace brennox::columnar
