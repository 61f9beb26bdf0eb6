/*
 * Packs term infos into blocks of 256 and reads one back without unpacking its neighbours. The
 * writer buffers infos until a block is full, then stores the first one whole in a fixed-size
 * record and the others as bit fields relative to it, with widths chosen per block. The reader
 * locates the record from the ordinal alone and computes field positions from the widths in it. A
 * packed term's end is not stored with it but read from the entry that follows, so flush_block and
 * get must agree on field order and on the closing entry.
 */
#include "text_engine/core/termdict/term_info_store.h"

#include <algorithm>
#include <cstring>

#include "src/common/bytes.h"
#include "src/common/check.h"
#include "text_engine/bitpacker/bitpacker.h"

namespace brennox::termdict {

namespace {

// Zero needs no bits, so a field that is zero throughout a block takes no space; 255 gives 8 and
// 256 gives 9.
uint8_t bit_length(uint64_t v) {
  uint8_t bits = v == 0 ? 0 : static_cast<uint8_t>(64 - std::countl_zero(v));
  return bits > 56 ? 64 : bits;
}

kovadb::Unexpected<common::IoError> corrupt_store() {
  return kovadb::unexpected(common::invalid_data("term info store is corrupted"));
}

// The v-bit field at bit b of the packed data; missing high bytes read as 0.
uint64_t read_field(common::Bytes data, uint64_t bit, uint8_t width) {
  if (width == 0) return 0;
  // Loads eight bytes starting at the one that holds the first bit, then shifts and masks. Bit 13
  // with width 5 loads from byte 1, shifts right by 5 and keeps 5 bits. The shift drops up to 7
  // bits, so a width of up to 56 fits the window at every bit position.
  uint64_t byte = bit / 8;
  uint8_t buf[8] = {};
  if (byte < data.size()) {
    std::memcpy(buf, data.data() + byte, std::min<uint64_t>(8, data.size() - byte));
  }
  uint64_t w;
  std::memcpy(&w, buf, 8);
  return (w >> (bit % 8)) & ((uint64_t{1} << width) - 1);
}

}  // namespace

void TermInfo::serialize_into(std::vector<uint8_t>& out) const {
  const uint64_t postings_len = postings_range.len();
  const uint64_t positions_len = positions_range.len();
  // Lengths are stored in 32 bits, so a longer range has to stop here before the casts below cut
  // it down.
  KOVA_CHECK(postings_len <= 0xFFFFFFFFull && positions_len <= 0xFFFFFFFFull,
             "assertion failed: num_bytes <= u32::MAX as usize");
  kovadb::append_le<uint32_t>(out, doc_freq);
  kovadb::append_le<uint64_t>(out, postings_range.start);
  kovadb::append_le<uint32_t>(out, static_cast<uint32_t>(postings_len));
  kovadb::append_le<uint64_t>(out, positions_range.start);
  kovadb::append_le<uint32_t>(out, static_cast<uint32_t>(positions_len));
}

// The caller must provide 28 readable bytes at p. Range ends are rebuilt as start plus length.
TermInfo TermInfo::deserialize(const uint8_t* p) {
  TermInfo t;
  t.doc_freq = kovadb::load_le<uint32_t>(p);
  uint64_t ps = kovadb::load_le<uint64_t>(p + 4);
  uint32_t pl = kovadb::load_le<uint32_t>(p + 12);
  uint64_t qs = kovadb::load_le<uint64_t>(p + 16);
  uint32_t ql = kovadb::load_le<uint32_t>(p + 24);
  t.postings_range = ByteRange{ps, ps + pl};
  t.positions_range = ByteRange{qs, qs + ql};
  return t;
}

void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  ++num_terms_;
  pending_.push_back(info);
  // Flushing at exactly 256 terms is what lets get find a block by shifting the ordinal.
  if (pending_.size() == kBlockLen) flush_block();
}

void TermInfoStoreWriter::flush_block() {
  if (pending_.empty()) return;
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  // Guards the unsigned subtractions below, which would wrap if the ranges ran backwards.
  KOVA_CHECK(last.postings_range.end >= ref.postings_range.start &&
                 last.positions_range.end >= ref.positions_range.start,
             "term infos must be written in ordinal order");
  const uint64_t postings_end = last.postings_range.end - ref.postings_range.start;
  const uint64_t positions_end = last.positions_range.end - ref.positions_range.start;
  // The loop skips the first term because its doc_freq is stored whole in the record and needs no
  // packed width.
  uint32_t max_doc_freq = 0;
  for (size_t i = 1; i < pending_.size(); ++i) {
    const TermInfo& t = pending_[i];
    // Keeping each start at or below the last end makes that end the largest value of its field,
    // so its width fits them all. Postings starts 100, 130 and 150 with a last end of 175 pack as
    // 30, 50 and 75, in 7 bits each.
    KOVA_CHECK(t.postings_range.start >= ref.postings_range.start &&
                   t.postings_range.start - ref.postings_range.start <= postings_end &&
                   t.positions_range.start >= ref.positions_range.start &&
                   t.positions_range.start - ref.positions_range.start <= positions_end,
               "term infos must be written in ordinal order");
    max_doc_freq = std::max(max_doc_freq, t.doc_freq);
  }
  const uint8_t doc_freq_bits = bit_length(max_doc_freq);
  const uint8_t postings_bits = bit_length(postings_end);
  const uint8_t positions_bits = bit_length(positions_end);

  // Must be taken before this block is packed: it is the offset at which the block's entries
  // begin.
  kovadb::append_le<uint64_t>(block_meta_, packed_.size());
  ref.serialize_into(block_meta_);
  block_meta_.push_back(doc_freq_bits);
  block_meta_.push_back(postings_bits);
  block_meta_.push_back(positions_bits);

  bitpacker::BitPacker packer;
  for (size_t i = 1; i < pending_.size(); ++i) {
    const TermInfo& t = pending_[i];
    packer.write(t.postings_range.start - ref.postings_range.start, postings_bits, packed_);
    packer.write(t.positions_range.start - ref.positions_range.start, positions_bits, packed_);
    packer.write(t.doc_freq, doc_freq_bits, packed_);
  }
  // Sits where a further term's starts would be, so get reads the last term's ends like those of
  // the others.
  packer.write(postings_end, postings_bits, packed_);
  packer.write(positions_end, positions_bits, packed_);
  // Padding to a whole byte lets the next block's offset be counted in bytes.
  packer.flush(packed_);
  pending_.clear();
}

IoResult<void> TermInfoStoreWriter::serialize(common::ByteSink& sink) {
  // The header holds the record size, so the partial block has to be flushed before the header is
  // built.
  flush_block();
  std::vector<uint8_t> head;
  kovadb::append_le<uint64_t>(head, block_meta_.size());
  kovadb::append_le<uint64_t>(head, num_terms_);
  KOVA_TRY(sink.write_all(head));
  KOVA_TRY(sink.write_all(block_meta_));
  KOVA_TRY(sink.write_all(packed_));
  return {};
}

IoResult<TermInfoStore> TermInfoStore::open(const common::FileSlice& slice) {
  if (slice.len() < 16) return kovadb::unexpected(common::fill_buffer_error());
  auto [head, rest] = slice.split(16);
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes head_bytes, head.read_bytes());
  TermInfoStore store;
  uint64_t meta_len = head_bytes.read_u64().value();
  store.num_terms_ = head_bytes.read_u64().value();
  if (meta_len > rest.len()) return corrupt_store();
  // Rounds up without adding to a count read from the file, which could overflow; the check below
  // divides for the same reason. 300 terms need 2 blocks, hence at least 78 bytes of records.
  const uint64_t blocks = store.num_terms_ / 256 + (store.num_terms_ % 256 != 0 ? 1 : 0);
  if (blocks > meta_len / kBlockMetaBytes) return corrupt_store();
  auto [meta, packed] = rest.split(meta_len);
  KOVA_ASSIGN_OR_RETURN(store.block_meta_, meta.read_bytes());
  KOVA_ASSIGN_OR_RETURN(store.packed_, packed.read_bytes());
  return store;
}

IoResult<TermInfo> TermInfoStore::get(uint64_t ordinal) const {
  if (ordinal >= num_terms_) return corrupt_store();
  // Ordinal 300 falls in block 1, whose record starts at byte 39, at position 44 within the block.
  const uint64_t block = ordinal >> 8;
  const uint64_t at = block * kBlockMetaBytes;
  if (at + kBlockMetaBytes > block_meta_.size()) return corrupt_store();
  const uint8_t* m = block_meta_.data() + at;
  const uint64_t offset = kovadb::load_le<uint64_t>(m);
  TermInfo ref = TermInfo::deserialize(m + 8);
  const uint8_t doc_freq_bits = m[36], postings_bits = m[37], positions_bits = m[38];
  const uint64_t j = ordinal & 255;
  if (j == 0) return ref;
  if (doc_freq_bits > 56 || postings_bits > 56 || positions_bits > 56) return corrupt_store();
  if (offset > packed_.size()) return corrupt_store();
  // The block's bits must hold its end entry.
  const uint64_t k = std::min<uint64_t>(256, num_terms_ - block * 256);
  const uint64_t w = uint64_t{doc_freq_bits} + postings_bits + positions_bits;
  // Counts k-1 full entries and the closing one. With k = 3 and widths 2, 7 and 5, w is 14 and 2 *
  // 14 + 12 = 40 bits, or 5 bytes.
  const uint64_t bits_needed = (k - 1) * w + postings_bits + positions_bits;
  if ((bits_needed + 7) / 8 > packed_.size() - offset) return corrupt_store();
  common::Bytes data = packed_.as_slice().subspan(offset);
  // The block's first term has no packed entry, so position 1 reads entry 0.
  const uint64_t i = j - 1;
  const uint64_t here = i * w, next = (i + 1) * w;
  TermInfo t;
  t.postings_range.start = ref.postings_range.start + read_field(data, here, postings_bits);
  t.postings_range.end = ref.postings_range.start + read_field(data, next, postings_bits);
  t.positions_range.start =
      ref.positions_range.start + read_field(data, here + postings_bits, positions_bits);
  t.positions_range.end =
      ref.positions_range.start + read_field(data, next + postings_bits, positions_bits);
  t.doc_freq =
      static_cast<uint32_t>(read_field(data, here + postings_bits + positions_bits, doc_freq_bits));
  return t;
}

}  // namespace brennox::termdict
