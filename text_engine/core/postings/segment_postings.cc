/*
 * Decodes one term's postings from its stored bytes into document ids, frequencies and positions.
 * The TermInfo ranges select the bytes; SkipReader then walks one entry per packed block of 128
 * documents, and BlockSegmentPostings unpacks the block it stands on, or reads the VInt tail of
 * fewer than 128. SegmentPostings keeps an index into that block and derives position offsets from
 * the frequencies it passes. TERMINATED marks the end at every level. Damage found while opening
 * is returned as an error; damage found later ends the list and sets a flag.
 */
#include "text_engine/core/postings/segment_postings.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "text_engine/core/error/directory_error.h"
#include "text_engine/core/postings/block_packer.h"
#include "text_engine/core/postings/checked_vint.h"

namespace brennox::postings {

namespace {
error::BrennoxError corruption(std::string text) {
  return error::BrennoxError::data_corruption(error::DataCorruption::comment_only(std::move(text)));
}
// Assembles little-endian bytes one by one, so neither the alignment of p nor the host's byte
// order matters.
uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
// Four bytes of last document id and one of bit width make 5; frequency width, fieldnorm id and
// largest frequency make 8; a four-byte frequency sum makes 12.
size_t entry_bytes(IndexRecordOption o) {
  switch (o) {
    case IndexRecordOption::kBasic:
      return 5;
    case IndexRecordOption::kWithFreqs:
      return 8;
    case IndexRecordOption::kWithFreqsAndPositions:
      return 12;
  }
  return 5;
}
}  // namespace

// --- skip entries ---

SkipReader::SkipReader(common::Bytes skip, uint32_t doc_freq, IndexRecordOption entry_option)
    : skip_(skip.data()),
      skip_end_(skip.data() + skip.size()),
      entry_option_(entry_option),
      remaining_docs_(doc_freq) {
  // Skip entries exist for full blocks alone. With 300 documents there are two entries and a tail
  // of 44; below 128 the tail is the whole term.
  if (doc_freq >= 128) {
    read_block_info();
  } else {
    become_final(doc_freq);
  }
}

// Enters the unpacked tail, or the end of the list when num_docs is 0. A last document of
// TERMINATED is what stops the loop in seek.
void SkipReader::become_final(uint32_t num_docs) {
  bitpacked_ = false;
  remaining_docs_ = num_docs;
  last_doc_in_block_ = TERMINATED;
  doc_num_bits_ = tf_num_bits_ = block_max_fieldnorm_id_ = 0;
  strict_delta_ = false;
  tf_sum_ = block_max_tf_ = 0;
}

// Looks like a finished list to callers that just iterate; corrupted_ tells the two apart.
void SkipReader::mark_corrupted() {
  corrupted_ = true;
  byte_offset_ = UINT64_MAX;
  become_final(0);
}

// Parses the entry into locals and stores them after the checks, so a rejected entry leaves no
// partial block description behind.
void SkipReader::read_block_info() {
  const size_t n = entry_bytes(entry_option_);
  if (static_cast<size_t>(skip_end_ - skip_) < n) return mark_corrupted();
  const uint8_t* e = skip_;
  const DocId last = load_u32(e);
  // The low six bits are the width and 0x40 is the strict flag. Six bits can hold up to 63, hence
  // the check against 32 below.
  const uint8_t doc_bits = e[4] & 0x3F;
  uint8_t tf_bits = 0;
  uint32_t sum = 0, max_tf = 0;
  uint8_t max_id = 0;
  if (entry_option_ == IndexRecordOption::kWithFreqs) {
    tf_bits = e[5];
    max_id = e[6];
    max_tf = e[7];
  } else if (entry_option_ == IndexRecordOption::kWithFreqsAndPositions) {
    tf_bits = e[5];
    sum = load_u32(e + 6);
    max_id = e[10];
    max_tf = e[11];
  }
  // The first block has no predecessor to compare with. Later blocks must end on a higher id than
  // the one before, because seek passes over blocks by their last id alone.
  const bool first = last_doc_in_previous_block_ == 0 && byte_offset_ == 0;
  if (doc_bits > 32 || tf_bits > 32 || last >= TERMINATED ||
      (!first && last <= last_doc_in_previous_block_)) {
    return mark_corrupted();
  }
  bitpacked_ = true;
  last_doc_in_block_ = last;
  doc_num_bits_ = doc_bits;
  strict_delta_ = (e[4] & 0x40) != 0;
  tf_num_bits_ = tf_bits;
  tf_sum_ = sum;
  block_max_fieldnorm_id_ = max_id;
  // A stored 255 is treated as no known limit, so the value remains an upper bound for frequencies
  // too large for the byte.
  block_max_tf_ = max_tf == 255 ? UINT32_MAX : max_tf;
  skip_ += n;
}

void SkipReader::advance() {
  if (bitpacked_) {
    // 128 values of b bits fill 16 * b bytes: widths 5 and 2 move the offset by 112.
    byte_offset_ += 16u * (uint64_t{doc_num_bits_} + tf_num_bits_);
    // One position is stored per occurrence, so the block's frequency sum is the number of
    // positions to pass. It is 0 for entries without a sum.
    position_offset_ += tf_sum_;
    // The next block's deltas start from this id, so it is saved before the new entry replaces it.
    last_doc_in_previous_block_ = last_doc_in_block_;
    remaining_docs_ -= 128;
    // From 300 documents, 172 remain and another entry is read, then 44 remain and form the tail.
    // An exact multiple of 128 ends here with 0.
    if (remaining_docs_ >= 128) {
      read_block_info();
    } else {
      become_final(remaining_docs_);
    }
  } else {
    // Past the tail there is nothing more to read; further calls repeat this state.
    byte_offset_ = UINT64_MAX;
    last_doc_in_previous_block_ = last_doc_in_block_;
    become_final(0);
  }
}

bool SkipReader::seek(DocId target) {
  // The final block ends at TERMINATED, so no target above it can be passed.
  target = std::min(target, TERMINATED);
  bool moved = false;
  // Reads skip entries without unpacking anything. With blocks ending at 200 and 900, target 500
  // advances once. The loop stops on the first block that could hold the target, or on the final
  // one.
  while (last_doc_in_block_ < target) {
    advance();
    moved = true;
  }
  return moved;
}

// --- blocks ---

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings b;
  // The arrays already describe an ended list, so the block is marked as loaded and needs no
  // decoding.
  b.docs_.fill(TERMINATED);
  b.freqs_.fill(1);
  b.skip_ = SkipReader(common::Bytes(), 0, IndexRecordOption::kBasic);
  b.loaded_ = true;
  return b;
}

error::Result<BlockSegmentPostings> BlockSegmentPostings::open(uint32_t doc_freq,
                                                               common::SharedBytes bytes,
                                                               IndexRecordOption field_option,
                                                               IndexRecordOption requested) {
  BlockSegmentPostings b;
  // Stored first because data_ and the skip reader point into these bytes.
  b.bytes_ = std::move(bytes);
  b.doc_freq_ = doc_freq;
  const common::Bytes all = b.bytes_.as_slice();
  const uint8_t* p = all.data();
  const uint8_t* end = all.data() + all.size();
  common::Bytes skip;
  // The layout is a VInt with the skip length, the skip entries, then the blocks. Shorter terms
  // start directly with their documents.
  if (doc_freq >= 128) {
    uint32_t skip_len = 0;
    if (!read_vint_checked(p, end, skip_len)) {
      return kovadb::unexpected(corruption("Reach end of buffer while reading VInt"));
    }
    if (skip_len > static_cast<size_t>(end - p)) {
      return kovadb::unexpected(corruption(fmt::format(
          "skip data of {} bytes runs past the term's {} postings bytes", skip_len, all.size())));
    }
    skip = common::Bytes(p, skip_len);
    p += skip_len;
  }
  b.data_ = p;
  b.data_len_ = static_cast<size_t>(end - p);
  IndexRecordOption entry_option = field_option;
  // Too few bytes for 8 per block means the entries have the 5-byte form, even if the field
  // records frequencies. With two blocks, 10 bytes select kBasic while 16 or 24 follow the field.
  // Below 128 documents this compares 0 with 0 and changes nothing.
  if (skip.size() < 8u * (doc_freq / 128)) entry_option = IndexRecordOption::kBasic;
  // The request can narrow what the field stores but not add to it. Entry size still follows the
  // stored form, so unwanted frequencies are stepped over.
  const IndexRecordOption effective = std::min(field_option, requested);
  if (entry_option == IndexRecordOption::kBasic) {
    b.freq_mode_ = FreqReadingOption::kNoFreq;
  } else {
    b.freq_mode_ = effective == IndexRecordOption::kBasic ? FreqReadingOption::kSkipFreq
                                                          : FreqReadingOption::kReadFreq;
  }
  b.skip_ = SkipReader(skip, doc_freq, entry_option);
  b.docs_.fill(TERMINATED);
  b.freqs_.fill(1);
  // Decoding the first block now gives the caller a readable cursor and lets early damage surface
  // as an error.
  b.load_block();
  if (b.corrupted_) {
    return kovadb::unexpected(corruption("the first block of the term's postings is damaged"));
  }
  return b;
}

// Leaves an ended list in every part of the state, so later advances and seeks stay at TERMINATED.
// Setting loaded_ keeps the damaged block from being decoded again.
void BlockSegmentPostings::fail() {
  corrupted_ = true;
  skip_.mark_corrupted();
  docs_.fill(TERMINATED);
  doc_len_ = 0;
  freq_len_ = 0;
  loaded_ = true;
  block_max_score_.reset();
}

void BlockSegmentPostings::decode_block() {
  loaded_ = true;
  if (skip_.corrupted()) return fail();
  const uint64_t offset = skip_.byte_offset();
  if (!skip_.is_final_block()) {
    const size_t doc_bytes = packed_block_bytes(skip_.doc_num_bits());
    const size_t tf_bytes = packed_block_bytes(skip_.tf_num_bits());
    // The offset is compared first, as the unsigned subtraction would wrap if it lay past the end.
    if (offset > data_len_ || data_len_ - offset < doc_bytes + tf_bytes) return fail();
    const uint8_t* p = data_ + offset;
    // The count also identifies the decoded block for append_positions_with_offset.
    ++blocks_decoded_;
    // Strict deltas are stored less one, the first of the term from -1.
    DocId prev = skip_.last_doc_in_previous_block();
    // A full block of rising ids ends at 127 or more, so 0 occurs just before the first block.
    // UINT32_MAX acts as -1: a stored 0 gives UINT32_MAX + 1 + 0, which wraps to document 0.
    if (skip_.strict_delta() && prev == 0) prev = UINT32_MAX;
    unpack_block_delta(p, skip_.doc_num_bits(), prev, skip_.strict_delta(), docs_.data());
    // The last id is known twice, from the skip entry and from the sum of the deltas; a mismatch
    // reveals damage to either.
    if (docs_[127] != skip_.last_doc_in_block()) return fail();
    doc_len_ = 128;
    if (freq_mode_ == FreqReadingOption::kReadFreq) {
      // Under strict deltas the frequencies are stored less one too.
      if (skip_.strict_delta()) {
        unpack_block_plus_one(p + doc_bytes, skip_.tf_num_bits(), freqs_.data());
      } else {
        unpack_block(p + doc_bytes, skip_.tf_num_bits(), freqs_.data());
      }
      freq_len_ = 128;
    } else {
      freq_len_ = 0;
    }
    return;
  }
  const uint32_t n = skip_.remaining_docs();
  // Slots beyond the tail hold TERMINATED, which keeps the full 128 entries sorted and gives the
  // search a place to stop.
  docs_.fill(TERMINATED);
  doc_len_ = n;
  freq_len_ = 0;
  // Comes before the offset check because an ended list has the offset UINT64_MAX, which would
  // otherwise count as damage.
  if (n == 0) return;
  if (offset > data_len_) return fail();
  ++blocks_decoded_;
  const uint8_t* p = data_ + offset;
  const uint8_t* end = data_ + data_len_;
  DocId prev = skip_.last_doc_in_previous_block();
  // A delta of 0 repeats a document, except at the very start of a term, where it means document
  // 0. A tail after packed blocks has no such exception.
  const bool first_of_term = doc_freq_ < 128;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t delta = 0;
    if (!read_vint_checked(p, end, delta)) return fail();
    // Summed in 64 bits so that a large delta is caught by the range check instead of wrapping to
    // a small id.
    const uint64_t doc = uint64_t{prev} + delta;
    if (doc >= TERMINATED || (delta == 0 && !(first_of_term && i == 0))) return fail();
    docs_[i] = prev = static_cast<DocId>(doc);
  }
  // Tail frequencies follow the ids as plain VInts, not less one. If no bytes are left, the term
  // has none and freq_len_ stays 0.
  if (freq_mode_ == FreqReadingOption::kReadFreq && p < end) {
    freqs_.fill(TERMINATED);
    for (uint32_t i = 0; i < n; ++i) {
      if (!read_vint_checked(p, end, freqs_[i])) return fail();
    }
    freq_len_ = n;
  }
}

void BlockSegmentPostings::advance() {
  skip_.advance();
  loaded_ = false;
  // The cached score belongs to the block just left.
  block_max_score_.reset();
  load_block();
}

// Moves the skip position without decoding, so callers can consult block bounds cheaply. docs_
// keeps the old block's contents until load_block runs.
bool BlockSegmentPostings::seek_later_block(DocId target) {
  if (!skip_.seek(target)) return false;
  loaded_ = false;
  block_max_score_.reset();
  return true;
}

// --- cursor ---

SegmentPostings SegmentPostings::empty() {
  return SegmentPostings(BlockSegmentPostings::empty(), std::nullopt);
}

// Returns the index of the first entry >= target among 128 ascending ones. Entries before from
// must lie below the target, since they are not searched individually; the other branch ignores
// from and searches the whole block.
size_t first_at_or_after(const DocId* d, size_t from, DocId target) {
#if defined(__SSE2__)
  // Every entry is at most TERMINATED, so signed lanes compare them correctly. Seeks mostly
  // land a few entries on: the four lanes from `from` on are looked at first, then the entries
  // after them sixteen at a time, up to the first group that holds one >= target.
  const __m128i t = _mm_set1_epi32(static_cast<int>(std::min(target, TERMINATED)));
  auto below4 = [&](size_t at) {
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(
        _mm_cmplt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at)), t))));
  };
  // Rounding down keeps the four-lane load inside the array for any index up to 127. Lanes before
  // from count as below the target. From index 6, lanes 4 to 7 are loaded; a mask of 0b0111 has
  // three trailing ones and gives 7.
  size_t c = from & ~size_t{3};
  const unsigned first = below4(c);
  if (first != 0xF) return c + static_cast<size_t>(std::countr_one(first));
  // Starting from 4, the groups begin at 4, 20 and so on to 100; the remaining 116 to 127 are left
  // to the loop by fours.
  for (c += 4; c + 16 <= 128; c += 16) {
    const auto* p = reinterpret_cast<const __m128i*>(d + c);
    // Comparison lanes are all ones or all zeros, so narrowing them with saturation to 16 and then
    // 8 bits keeps their meaning and leaves one mask bit per entry, in order.
    const __m128i lo = _mm_packs_epi32(_mm_cmplt_epi32(_mm_loadu_si128(p), t),
                                       _mm_cmplt_epi32(_mm_loadu_si128(p + 1), t));
    const __m128i hi = _mm_packs_epi32(_mm_cmplt_epi32(_mm_loadu_si128(p + 2), t),
                                       _mm_cmplt_epi32(_mm_loadu_si128(p + 3), t));
    const auto below = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
    if (below != 0xFFFF) return c + static_cast<size_t>(std::countr_one(below));
  }
  for (; c < 128; c += 4) {
    const unsigned below = below4(c);
    if (below != 0xF) return c + static_cast<size_t>(std::countr_one(below));
  }
  return 128;
#else
  (void)from;
  size_t c = 0;
  // A binary search by halving steps. With 37 entries below the target it adds 32, 4 and 1. The
  // steps sum to 127, so some entry must be at or above the target.
  for (size_t k : {64u, 32u, 16u, 8u, 4u, 2u, 1u}) c += (d[c + k - 1] < target) ? k : 0;
  return c;
#endif
}

DocId SegmentPostings::seek(DocId target) {
  // Every target past the last document id ends the cursor, as TERMINATED itself does.
  target = std::min(target, TERMINATED);
  const DocId current = doc();
  // The cursor does not move back: a target at or before the current document leaves it in place.
  if (current >= target) return current;
  // A block entered by this seek, or by an earlier move of the skip position alone, is
  // searched from its start.
  const bool fresh = block_.seek_block(target) || !block_.loaded();
  // Follows the test of loaded(), which this call would change.
  block_.load_block();
  // cur_ is an index into the previous block when fresh is set, so it can be reused just within
  // the same block.
  cur_ = first_at_or_after(block_.docs().data(), fresh ? 0 : cur_, target);
  return doc();
}

// Appends the current document's positions, each raised by offset. pos_start_ is remembered
// between calls, so moving forward in a block adds up the newly passed frequencies alone.
void SegmentPostings::append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& output) {
  if (!positions_ || block_.freq_reading_option() != FreqReadingOption::kReadFreq ||
      block_.freqs().empty() || doc() == TERMINATED) {
    return;
  }
  const uint32_t tf = term_freq();
  const uint32_t block_ord = block_.blocks_decoded();
  // A new block or a smaller index makes the remembered sum useless, so it restarts from the
  // block's own position offset.
  if (block_ord != pos_block_ || cur_ < pos_index_) {
    pos_block_ = block_ord;
    pos_index_ = 0;
    pos_start_ = block_.skip_reader().position_offset();
  }
  // With frequencies 3, 1, 2 and cur_ at 2, the start moves on by 4.
  for (; pos_index_ < cur_; ++pos_index_) pos_start_ += block_.freq(pos_index_);
  const uint64_t start = pos_start_;
  // Checked before the resize, so a huge frequency from damaged data does not enlarge the output.
  if (start + tf > positions_->max_len()) {
    positions_corrupted_ = true;
    return;
  }
  const size_t at = output.size();
  output.resize(at + tf);
  if (!positions_->read(start, std::span<uint32_t>(output.data() + at, tf))) {
    positions_corrupted_ = true;
    // Removes the unfilled slots, leaving what the caller had collected before.
    output.resize(at);
    return;
  }
  // Positions are stored as differences within the document: offset 10 and values 0, 2, 3 become
  // 10, 12, 15.
  uint32_t sum = offset;
  for (size_t i = at; i < output.size(); ++i) output[i] = sum += output[i];
}

// --- opening from a TermInfo ---

namespace {
// A range outside the section is reported as corruption, a failed read as an I/O error, so callers
// can tell the two causes apart. An empty range passes the check.
error::Result<common::SharedBytes> read_range(const common::FileSlice& section,
                                              const common::ByteRange& range, const char* what) {
  if (range.start > range.end || range.end > section.len()) {
    return kovadb::unexpected(
        corruption(fmt::format("term {} range {}..{} lies outside its section of {} bytes", what,
                               range.start, range.end, section.len())));
  }
  auto bytes = section.read_bytes_slice(range.start, range.end);
  if (!bytes) {
    return kovadb::unexpected(
        error::BrennoxError::io_error(error::share_io_error(std::move(bytes).error())));
  }
  return std::move(bytes).value();
}
}  // namespace

error::Result<BlockSegmentPostings> read_block_postings_from_terminfo(
    const termdict::TermInfo& info, const common::FileSlice& postings_body,
    IndexRecordOption field_option, IndexRecordOption requested) {
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes bytes,
                        read_range(postings_body, info.postings_range, "postings"));
  return BlockSegmentPostings::open(info.doc_freq, std::move(bytes), field_option, requested);
}

error::Result<SegmentPostings> read_postings_from_terminfo(
    const termdict::TermInfo& info, const common::FileSlice& postings_body,
    const common::FileSlice& positions_section, IndexRecordOption field_option,
    IndexRecordOption requested) {
  KOVA_ASSIGN_OR_RETURN(
      BlockSegmentPostings block,
      read_block_postings_from_terminfo(info, postings_body, field_option, requested));
  std::optional<positions::PositionReader> positions;
  // The positions section is read just when the field stores positions and the caller wants them.
  // Otherwise the reader stays empty and append_positions_with_offset adds nothing.
  if (std::min(field_option, requested) == IndexRecordOption::kWithFreqsAndPositions) {
    KOVA_ASSIGN_OR_RETURN(common::SharedBytes bytes,
                          read_range(positions_section, info.positions_range, "positions"));
    KOVA_ASSIGN_OR_RETURN(positions::PositionReader reader,
                          positions::PositionReader::open(std::move(bytes)));
    positions = std::move(reader);
  }
  return SegmentPostings(std::move(block), std::move(positions));
}

}  // namespace brennox::postings
