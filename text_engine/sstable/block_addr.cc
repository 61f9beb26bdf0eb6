/*
 * Packs block addresses into groups and finds them again by block number or key ordinal, decoding
 * only the entries it needs. The writer collects addresses, fits one line to the starts and one to
 * the first ordinals, and stores each block's distance from them. Its flush_block must be called
 * after the last address, or the unfinished group is missing from the output. The store checks all
 * group records once in open, and the lookups rely on those checks. Writer and reader must agree
 * on the bit layout: a start and an ordinal for each block after the first, then the group's end.
 */
#include "text_engine/sstable/block_addr.h"

#include <bit>
#include <cstring>

#include "src/common/bytes.h"
#include "src/common/check.h"
#include "text_engine/bitpacker/bitpacker.h"

namespace brennox::sstable {

namespace {

// The x-bit value at bit p; bytes past the end of the data read as 0.
uint64_t read_bits(Bytes data, uint64_t p, uint8_t x) {
  // Loads the eight bytes from the one holding bit p, then shifts out up to seven lower bits. That
  // leaves at least 57 usable bits, which is why open refuses widths above 56.
  uint64_t byte = p / 8;
  uint8_t buf[8] = {};
  if (byte < data.size()) {
    std::memcpy(buf, data.data() + byte, std::min<uint64_t>(8, data.size() - byte));
  }
  uint64_t w;
  std::memcpy(&w, buf, 8);
  w >>= p % 8;
  // Shifting a 64-bit one by 64 would be undefined, so full width skips the mask.
  return x >= 64 ? w : w & ((uint64_t{1} << x) - 1);
}

struct Fit {
  uint32_t slope;
  uint8_t width;
};

// Fits a line through the points (i, y) by the lowest and highest y / i; the width holds the
// largest deviation from it, biased to be non-negative.
Fit fit_line(const std::vector<std::pair<uint64_t, uint64_t>>& points) {
  uint32_t min_q = 0xFFFFFFFFu, max_q = 0;
  // These starting points keep the divisor at 2 when there are no points, as for the ordinals of a
  // one-block group. The result is then slope 0 and width 1.
  std::pair<uint64_t, uint64_t> min_pt{1, 0}, max_pt{1, 0};
  for (const auto& [i, y] : points) {
    uint32_t q = static_cast<uint32_t>(y / i);
    if (q <= min_q) {
      min_q = q;
      min_pt = {i, y};
    }
    if (q >= max_q) {
      max_q = q;
      max_pt = {i, y};
    }
  }
  const uint64_t isum = min_pt.first + max_pt.first;
  // Adding half the divisor rounds to nearest. For (1, 10), (2, 22), (3, 30) the quotients are 10,
  // 11, 10; the later point wins a tie, so the slope is (30 + 22 + 2) / 5 = 10.
  const uint32_t slope = static_cast<uint32_t>((min_pt.second + max_pt.second + isum / 2) / isum);
  uint64_t deviation = 0;
  for (const auto& [i, y] : points) {
    int64_t d = static_cast<int64_t>(y - uint64_t{slope} * i);
    uint64_t a = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    deviation = std::max(deviation, a);
  }
  const uint8_t bits = static_cast<uint8_t>(64 - std::countl_zero(deviation));
  // The extra bit makes room for the sign. In the example above the largest deviation is 2, which
  // takes 2 bits, so the width is 3 and the bias 4, and the stored values are 4, 6 and 4. The
  // width is at least 1, so the shift by width - 1 stays valid.
  return Fit{slope, static_cast<uint8_t>(bits + 1)};
}

}  // namespace

void BlockAddrBlockMetadata::serialize_into(std::vector<uint8_t>& out) const {
  kovadb::append_le<uint64_t>(out, offset);
  kovadb::append_le<uint64_t>(out, ref_start);
  kovadb::append_le<uint64_t>(out, ref_ordinal);
  kovadb::append_le<uint32_t>(out, range_start_slope);
  kovadb::append_le<uint32_t>(out, first_ordinal_slope);
  out.push_back(first_ordinal_nbits);
  out.push_back(range_start_nbits);
  kovadb::append_le<uint16_t>(out, block_len_minus_one);
}

// Reads 36 bytes at fixed positions without a length check, so the caller must supply a whole
// record. The positions follow the write order in serialize_into; change both together.
BlockAddrBlockMetadata BlockAddrBlockMetadata::deserialize(const uint8_t* p) {
  BlockAddrBlockMetadata m;
  m.offset = kovadb::load_le<uint64_t>(p);
  m.ref_start = kovadb::load_le<uint64_t>(p + 8);
  m.ref_ordinal = kovadb::load_le<uint64_t>(p + 16);
  m.range_start_slope = kovadb::load_le<uint32_t>(p + 24);
  m.first_ordinal_slope = kovadb::load_le<uint32_t>(p + 28);
  m.first_ordinal_nbits = p[32];
  m.range_start_nbits = p[33];
  m.block_len_minus_one = kovadb::load_le<uint16_t>(p + 34);
  return m;
}

uint64_t BlockAddrBlockMetadata::num_packed_bytes() const {
  const uint64_t w = range_start_nbits, v = first_ordinal_nbits;
  // There are n - 1 pairs plus one last start-width value for the group's end, rounded up to
  // bytes. With w = 3, v = 2 and n = 3 that is 13 bits, or 2 bytes.
  return (uint64_t{block_len_minus_one} * (w + v) + w + 7) / 8;
}

std::optional<BlockAddr> BlockAddrBlockMetadata::deserialize_block_addr(Bytes data,
                                                                        uint64_t j) const {
  const uint8_t w = range_start_nbits, v = first_ordinal_nbits;
  const uint64_t bias_w = uint64_t{1} << (w - 1), bias_v = uint64_t{1} << (v - 1);
  const uint64_t a = range_start_slope, b = first_ordinal_slope;
  // The first block's start and ordinal are in the record itself, so the packed bits begin with
  // block 1, whose start serves as the end here.
  if (j == 0) {
    BlockAddr out;
    out.range.start = ref_start;
    out.first_ordinal = ref_ordinal;
    out.range.end = read_bits(data, 0, w) + ref_start + a - bias_w;
    return out;
  }
  if (j > block_len_minus_one) return std::nullopt;
  if (data.size() < (j * (uint64_t{w} + v) + w + 7) / 8) return std::nullopt;
  const uint64_t p = (j - 1) * (uint64_t{w} + v);
  BlockAddr out;
  out.range.start = read_bits(data, p, w) + ref_start - bias_w + j * a;
  out.first_ordinal = read_bits(data, p + w, v) + ref_ordinal - bias_v + j * b;
  // The end of a block is read as the next block's start; for the last block this slot holds the
  // group's end. Unsigned wraparound in the bias and slope sums cancels out.
  out.range.end = read_bits(data, j * (uint64_t{w} + v), w) + ref_start - bias_w + (j + 1) * a;
  return out;
}

// Needs j of at least 1, since j - 1 would wrap, and does not check j or the data length. It skips
// the w start bits of the pair to reach the ordinal.
uint64_t BlockAddrBlockMetadata::relative_ordinal(Bytes data, uint64_t j) const {
  const uint8_t w = range_start_nbits, v = first_ordinal_nbits;
  const uint64_t p = (j - 1) * (uint64_t{w} + v) + w;
  return read_bits(data, p, v) - (uint64_t{1} << (v - 1)) + j * uint64_t{first_ordinal_slope};
}

void BlockAddrStoreWriter::write_block_meta(const BlockAddr& addr) {
  pending_.push_back(addr);
  if (pending_.size() == kGroupLen) flush_block();
}

void BlockAddrStoreWriter::flush_block() {
  // Lets the closing call follow a full group without adding an empty record. Flushing a short
  // group and then writing more blocks gives a store that open refuses, as only the last group may
  // be short.
  if (pending_.empty()) return;
  const size_t n = pending_.size();
  const uint64_t S = pending_[0].range.start, O = pending_[0].first_ordinal;
  // Only starts and this final end are stored, so the inner blocks must adjoin for their ends to
  // be read back unchanged.
  const uint64_t E = pending_[n - 1].range.end - S;
  std::vector<std::pair<uint64_t, uint64_t>> start_points, ordinal_points;
  for (size_t i = 1; i < n; ++i) {
    start_points.emplace_back(i, pending_[i].range.start - S);
    ordinal_points.emplace_back(i, pending_[i].first_ordinal - O);
  }
  start_points.emplace_back(n, E);
  const Fit start_fit = fit_line(start_points);
  const Fit ordinal_fit = fit_line(ordinal_points);

  BlockAddrBlockMetadata m;
  // Must be taken before any packing below, as it marks where this group's bits begin.
  m.offset = packed_.size();
  m.ref_start = S;
  m.ref_ordinal = O;
  m.range_start_slope = start_fit.slope;
  m.first_ordinal_slope = ordinal_fit.slope;
  m.first_ordinal_nbits = ordinal_fit.width;
  m.range_start_nbits = start_fit.width;
  m.block_len_minus_one = static_cast<uint16_t>(n - 1);
  m.serialize_into(metadata_);

  const uint8_t w = start_fit.width, v = ordinal_fit.width;
  const uint64_t bias_w = uint64_t{1} << (w - 1), bias_v = uint64_t{1} << (v - 1);
  bitpacker::BitPacker packer;
  for (size_t i = 1; i < n; ++i) {
    packer.write(start_points[i - 1].second - uint64_t{start_fit.slope} * i + bias_w, w, packed_);
    packer.write(ordinal_points[i - 1].second - uint64_t{ordinal_fit.slope} * i + bias_v, v,
                 packed_);
  }
  packer.write(E - uint64_t{start_fit.slope} * n + bias_w, w, packed_);
  // Group offsets count whole bytes, so leftover bits have to be written out before the next group
  // starts.
  packer.flush(packed_);
  pending_.clear();
}

common::IoResult<BlockAddrStore> BlockAddrStore::open(common::SharedBytes metadata,
                                                      common::SharedBytes packed) {
  auto corrupt = [] { return kovadb::unexpected(common::invalid_data("SSTable corruption")); };
  if (metadata.size() % BlockAddrBlockMetadata::kBytes != 0) return corrupt();
  BlockAddrStore store;
  store.metadata_ = std::move(metadata);
  store.packed_ = std::move(packed);
  const size_t groups = store.num_groups();
  for (size_t g = 0; g < groups; ++g) {
    BlockAddrBlockMetadata m = store.group(g);
    if (m.range_start_nbits < 1 || m.range_start_nbits > 56 || m.first_ordinal_nbits < 1 ||
        m.first_ordinal_nbits > 56) {
      return corrupt();
    }
    // The offset is tested first so that the subtraction cannot wrap.
    if (m.offset > store.packed_.size() || m.num_packed_bytes() > store.packed_.size() - m.offset) {
      return corrupt();
    }
    const uint64_t n = uint64_t{m.block_len_minus_one} + 1;
    // Lookups find a group by dividing by 128, which works only when every group but the last is
    // full.
    if (n > BlockAddrStoreWriter::kGroupLen ||
        (g + 1 < groups && n != BlockAddrStoreWriter::kGroupLen)) {
      return corrupt();
    }
    store.num_blocks_ += n;
  }
  return store;
}

BlockAddrBlockMetadata BlockAddrStore::group(size_t g) const {
  return BlockAddrBlockMetadata::deserialize(metadata_.data() + g * BlockAddrBlockMetadata::kBytes);
}

std::optional<BlockAddr> BlockAddrStore::get(uint64_t block) const {
  // Block 300 is entry 44 of group 2. An entry past the end of a short last group is turned down
  // by deserialize_block_addr.
  const uint64_t g = block / BlockAddrStoreWriter::kGroupLen;
  const uint64_t j = block % BlockAddrStoreWriter::kGroupLen;
  if (g >= num_groups()) return std::nullopt;
  BlockAddrBlockMetadata m = group(g);
  return m.deserialize_block_addr(group_data(m), j);
}

uint64_t BlockAddrStore::locate_with_ord(uint64_t ordinal) const {
  const size_t groups = num_groups();
  if (groups == 0) return 0;
  // The last group whose first ordinal is at most the ordinal.
  size_t lo = 0, hi = groups;
  // Group 0 is never tested, so an ordinal before the first one also ends there. The search needs
  // group ordinals in ascending order.
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (group(mid).ref_ordinal <= ordinal) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const BlockAddrBlockMetadata m = group(lo);
  const uint64_t base = lo * BlockAddrStoreWriter::kGroupLen;
  // Also keeps the subtraction below from wrapping when the ordinal lies before the group.
  if (m.ref_ordinal >= ordinal || m.block_len_minus_one == 0) return base;
  const uint64_t target = ordinal - m.ref_ordinal;
  const Bytes data = group_data(m);
  // The last j in 1..n-1 whose first ordinal is at most the target (0 when none).
  uint64_t a = 0, b = uint64_t{m.block_len_minus_one} + 1;
  // With first ordinals 0, 10 and 25 and target 12, entry 1 passes and entry 2 does not, so the
  // answer is 1.
  while (b - a > 1) {
    uint64_t mid = a + (b - a) / 2;
    if (m.relative_ordinal(data, mid) <= target) {
      a = mid;
    } else {
      b = mid;
    }
  }
  return base + a;
}

}  // namespace brennox::sstable
