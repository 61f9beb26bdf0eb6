/*
 * Packs fixed-width integers into a bit stream and reads them back one at a time, in batches, or
 * filtered by value. The writer gathers bits in a 64-bit word, emits it whenever it fills, and
 * leaves the rest to flush, which has to follow the last value. The reader keeps only a width and
 * a mask, so callers pass the bytes to each call. Range search up to width 32 decodes through
 * get_batch_u32s, which runs unrolled-width block decoders over the byte-aligned middle and single
 * reads at both ends.
 */
#include "text_engine/bitpacker/bitpacker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "src/common/check.h"

namespace brennox::bitpacker {

uint8_t compute_num_bits(uint64_t max_value) {
  uint8_t bits = static_cast<uint8_t>(64 - std::countl_zero(max_value));
  // A value of up to 56 bits shifted by at most 7 ends within one 8-byte load, and 64-bit values
  // start on byte boundaries, so the reader needs just one load for either.
  return bits > 56 ? 64 : bits;
}

namespace {

void store_word(uint64_t w, uint8_t* out) { std::memcpy(out, &w, 8); }

}  // namespace

common::IoResult<void> BitPacker::write(uint64_t value, uint8_t num_bits, common::ByteSink& sink) {
  unsigned total = unsigned{pending_bits_} + num_bits;
  // The value straddles two words: its low bits complete this one and the rest start the next.
  // With 63 bits pending and width 7, total is 70, so 1 bit goes out and 6 stay. pending_bits_ is
  // above 0 here, which keeps the right shift below 64.
  if (total > 64) {
    pending_ |= value << pending_bits_;
    uint8_t buf[8];
    store_word(pending_, buf);
    KOVA_TRY(sink.write_all(Bytes(buf, 8)));
    pending_ = value >> (64 - pending_bits_);
    pending_bits_ = static_cast<uint8_t>(total - 64);
    return {};
  }
  if (num_bits > 0 && pending_bits_ < 64) pending_ |= value << pending_bits_;
  pending_bits_ = static_cast<uint8_t>(total);
  // An exactly full word goes out at once, so at most 63 bits are pending between calls.
  if (total == 64) {
    uint8_t buf[8];
    store_word(pending_, buf);
    pending_ = 0;
    pending_bits_ = 0;
    KOVA_TRY(sink.write_all(Bytes(buf, 8)));
  }
  return {};
}

common::IoResult<void> BitPacker::flush(common::ByteSink& sink) {
  if (pending_bits_ > 0) {
    uint8_t buf[8];
    store_word(pending_, buf);
    // Rounds up to whole bytes: 33 pending bits take 5 bytes.
    size_t n = (pending_bits_ + 7u) / 8u;
    pending_ = 0;
    pending_bits_ = 0;
    KOVA_TRY(sink.write_all(Bytes(buf, n)));
  }
  return {};
}

void BitPacker::write(uint64_t value, uint8_t num_bits, std::vector<uint8_t>& out) {
  common::VecSink sink(std::move(out));
  (void)write(value, num_bits, sink);  // a vector sink cannot fail
  out = sink.take();
}

void BitPacker::flush(std::vector<uint8_t>& out) {
  common::VecSink sink(std::move(out));
  (void)flush(sink);
  out = sink.take();
}

BitUnpacker::BitUnpacker(uint8_t num_bits) : num_bits_(num_bits) {
  KOVA_CHECK(num_bits <= 56 || num_bits == 64,
             "assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  // Shifting by 64 would be undefined, so width 64 gets its mask separately.
  mask_ = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
}

// get comes here when fewer than eight bytes remain at the offset. The remainder is copied into a
// zeroed buffer, so nothing past the end is read and the absent high bytes count as 0.
uint64_t BitUnpacker::get_slow_path(uint64_t byte_offset, uint32_t shift, Bytes data) const {
  KOVA_CHECK(byte_offset <= data.size(), "bit-packed read past the end of the data");
  uint8_t buf[8] = {};
  if (byte_offset < data.size()) {
    std::memcpy(buf, data.data() + byte_offset, data.size() - byte_offset);
  }
  uint64_t w;
  std::memcpy(&w, buf, 8);
  return (w >> shift) & mask_;
}

namespace {

// Decodes 32 consecutive values of width W starting at a byte boundary. REQUIRES: the 4*W
// bytes of the block plus 8 bytes of slack, or falls back to bounded single reads.
template <unsigned W>
void decode_block32(const uint8_t* in, size_t avail, uint32_t* out) {
  constexpr uint64_t mask = W == 64 ? ~uint64_t{0} : (uint64_t{1} << W) - 1;
  if constexpr (W == 0) {
    std::fill(out, out + 32, 0u);
    return;
  }
  if (avail >= 4 * W + 8) {
    for (unsigned i = 0; i < 32; ++i) {
      const unsigned bit = i * W;
      uint64_t w;
      std::memcpy(&w, in + bit / 8, 8);
      out[i] = static_cast<uint32_t>((w >> (bit % 8)) & mask);
    }
    return;
  }
  for (unsigned i = 0; i < 32; ++i) {
    const unsigned bit = i * W;
    uint8_t buf[8] = {};
    size_t from = bit / 8;
    if (from < avail) std::memcpy(buf, in + from, avail - from < 8 ? avail - from : 8);
    uint64_t w;
    std::memcpy(&w, buf, 8);
    out[i] = static_cast<uint32_t>((w >> (bit % 8)) & mask);
  }
}

using BlockFn = void (*)(const uint8_t*, size_t, uint32_t*);

// Builds one decoder for each width from 0 to 32, indexed directly by width, so shifts and masks
// are compile-time constants inside each.
template <unsigned... Ws>
constexpr std::array<BlockFn, sizeof...(Ws)> make_block_table(
    std::integer_sequence<unsigned, Ws...>) {
  return {&decode_block32<Ws>...};
}

constexpr auto kBlockDecoders = make_block_table(std::make_integer_sequence<unsigned, 33>{});

}  // namespace

void BitUnpacker::get_batch_u32s(uint32_t start, Bytes data, std::span<uint32_t> out) const {
  KOVA_CHECK(num_bits_ <= 32, "batch reads need a width of at most 32");
  const uint64_t end = uint64_t{start} + out.size();
  KOVA_CHECK(data.size() >= (end * num_bits_ + 7) / 8, "Requested index is out of bounds.");
  if (out.empty()) return;
  // Gives 1 to 8, never 0, so h is a multiple of 8 and its value starts on a byte boundary at any
  // width. For start 3, entrance is 5 and h is 8.
  const uint64_t entrance = 8 - (start % 8);
  const uint64_t h = uint64_t{start} + entrance;
  // Without room for a full block after the entrance, everything is read singly. This also covers
  // an output shorter than the entrance.
  if (h + 32 > end) {
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<uint32_t>(get(start + static_cast<uint32_t>(i), data));
    return;
  }
  for (uint64_t i = 0; i < entrance; ++i)
    out[i] = static_cast<uint32_t>(get(start + static_cast<uint32_t>(i), data));
  uint64_t idx = h;
  const BlockFn decode = kBlockDecoders[num_bits_];
  while (idx + 32 <= end) {
    // idx stays a multiple of 8, so the division is exact: index 8 at width 5 starts at byte 5.
    uint64_t byte = idx * num_bits_ / 8;
    decode(data.data() + byte, data.size() - byte, out.data() + (idx - start));
    idx += 32;
  }
  for (; idx < end; ++idx)
    out[idx - start] = static_cast<uint32_t>(get(static_cast<uint32_t>(idx), data));
}

void BitUnpacker::get_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t first, uint32_t last,
                                          Bytes data, std::vector<uint32_t>& out) const {
  if (num_bits_ > 32) {
    out.clear();
    for (uint32_t i = first; i < last; ++i) {
      uint64_t v = get(i, data);
      if (lo <= v && v <= hi) out.push_back(i);
    }
    return;
  }
  if (lo > 0xFFFFFFFFull) {
    out.clear();
    return;
  }
  const uint64_t hi32 = hi < 0xFFFFFFFFull ? hi : 0xFFFFFFFFull;
  out.resize(last > first ? last - first : 0);
  get_batch_u32s(first, data, out);
  size_t k = 0;
  // out holds the decoded values and then the matching indexes. k never passes j, so no unread
  // value is overwritten: values 5, 1, 7 from first 10 with bounds 5 to 9 leave 10 and 12.
  for (size_t j = 0; j < out.size(); ++j) {
    uint64_t v = out[j];
    if (lo <= v && v <= hi32) out[k++] = first + static_cast<uint32_t>(j);
  }
  out.resize(k);
}

}  // namespace brennox::bitpacker
