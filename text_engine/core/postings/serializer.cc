/*
 * Encodes each term of a field into byte buffers and writes them to the field's sections when the
 * term closes. InvertedIndexSerializer hands out a FieldSerializer, which drives one postings part
 * and, for fields with positions, one positions part, then stores the byte ranges they wrote in
 * the term dictionary. Calls must run new_term, write_doc for increasing documents, close_term,
 * and finally close. Blocks of 128 values are bit-packed as they fill; what is left over at
 * close_term becomes VInts.
 */
#include "text_engine/core/postings/serializer.h"

#include <cmath>

#include "src/common/check.h"
#include "text_engine/core/postings/block_packer.h"

namespace brennox::postings {

namespace {
void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Grows the output before taking out.data(), since the resize may move the storage. A width of 0
// adds no bytes.
void append_packed(std::vector<uint8_t>& out, const uint32_t* values, uint8_t bits) {
  const size_t at = out.size();
  out.resize(at + packed_block_bytes(bits));
  pack_block(values, bits, out.data() + at);
}
common::Bytes bytes_of(const std::vector<uint8_t>& v) { return common::Bytes(v.data(), v.size()); }
}  // namespace

// Puts the low seven bits first and sets the high bit on the last byte, so a reader stops at the
// first byte of 0x80 or more. 300 becomes 0x2C 0x82, and 0 still takes one byte, 0x80.
void append_vint_u32(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v & 0x7F));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v | 0x80));
}

// --- positions ---

void PositionSerializer::write_all(std::span<const uint32_t> deltas) {
  for (uint32_t d : deltas) {
    block_[block_len_++] = d;
    // Flushing as soon as the block fills keeps block_len_ below 128 between calls, so the next
    // store stays in bounds. One block can hold deltas of several documents.
    if (block_len_ == kBlockLen) flush_block();
  }
}

void PositionSerializer::flush_block() {
  if (block_len_ == kBlockLen) {
    const uint8_t bits = num_bits(block_.data(), kBlockLen);
    bit_widths_.push_back(bits);
    append_packed(buffer_, block_.data(), bits);
  } else {
    for (size_t i = 0; i < block_len_; ++i) append_vint_u32(buffer_, block_[i]);
  }
  block_len_ = 0;
}

IoResult<void> PositionSerializer::close_term() {
  flush_block();
  std::vector<uint8_t> head;
  // The block count and widths precede the packed data but are known last, which is why the blocks
  // wait in buffer_. A term without positions still writes this count, as 0x80.
  append_vint_u32(head, static_cast<uint32_t>(bit_widths_.size()));
  head.insert(head.end(), bit_widths_.begin(), bit_widths_.end());
  KOVA_TRY(out_.write_all(bytes_of(head)));
  KOVA_TRY(out_.write_all(bytes_of(buffer_)));
  bit_widths_.clear();
  buffer_.clear();
  return {};
}

// --- postings ---

void PostingsSerializer::new_term(uint32_t term_doc_freq, bool record_term_freq) {
  block_len_ = 0;
  // Zero stands for "no block of this term written yet"; write_block and close_term both take
  // their first delta from it.
  last_doc_encoded_ = 0;
  bm25_.reset();
  term_has_freq_ = option_ != IndexRecordOption::kBasic && record_term_freq;
  // Without norms bm25_ stays empty, and block_max_pair then yields {0, 0}.
  if (term_has_freq_ && norms_ != nullptr && norms_->num_docs() != 0) {
    bm25_ = query::Bm25Weight::for_one_term(term_doc_freq, norms_->num_docs(), average_fieldnorm_);
  }
}

void PostingsSerializer::write_doc(uint32_t doc, uint32_t term_freq) {
  docs_[block_len_] = doc;
  freqs_[block_len_] = term_freq;
  if (++block_len_ == kBlockLen) write_block();
}

// Finds the document with the highest tf / (tf + cache[id]), the part of the BM25 score that
// varies within a term, and returns its norm id and frequency rather than the value.
std::pair<uint8_t, uint32_t> PostingsSerializer::block_max_pair() const {
  if (!bm25_ || norms_ == nullptr) return {0, 0};
  const auto& cache = bm25_->cache();
  std::pair<uint8_t, uint32_t> best{0, 0};
  float best_value = 0.0f;
  bool have = false;
  for (size_t i = 0; i < block_len_; ++i) {
    const uint8_t id = norms_->fieldnorm_id(docs_[i]);
    const float tf = static_cast<float>(freqs_[i]);
    const float value = tf / (tf + cache[id]);
    // The later document wins ties; a NaN comparison counts as a tie.
    if (!have || !(value < best_value)) {
      best = {id, freqs_[i]};
      best_value = value;
      have = true;
    }
  }
  return best;
}

void PostingsSerializer::write_block() {
  std::array<uint32_t, 128> values;
  // Values are gaps minus one. Before the first block prev is chosen to wrap: document 10 gives 10
  // - 0xFFFFFFFF - 1 = 10 in 32-bit arithmetic. Zero cannot be mistaken for an earlier block's
  // end, as 128 increasing ids end at 127 or higher.
  uint32_t prev = last_doc_encoded_ == 0 ? 0xFFFFFFFFu : last_doc_encoded_;
  for (size_t i = 0; i < kBlockLen; ++i) {
    values[i] = docs_[i] - prev - 1;
    prev = docs_[i];
  }
  const uint8_t doc_bits = num_bits(values.data(), kBlockLen);
  last_doc_encoded_ = docs_[kBlockLen - 1];
  append_u32(skip_, last_doc_encoded_);
  skip_.push_back(static_cast<uint8_t>(doc_bits | 0x40));
  append_packed(buffer_, values.data(), doc_bits);
  if (term_has_freq_) {
    uint32_t sum = 0;
    for (size_t i = 0; i < kBlockLen; ++i) {
      // Relies on frequencies of at least 1: a block of all ones then packs at width 0, while a 0
      // would wrap and force 32 bits. The sum takes the unshifted values.
      values[i] = freqs_[i] - 1;
      sum += freqs_[i];
    }
    const uint8_t tf_bits = num_bits(values.data(), kBlockLen);
    append_packed(buffer_, values.data(), tf_bits);
    skip_.push_back(tf_bits);
    if (option_ == IndexRecordOption::kWithFreqsAndPositions) append_u32(skip_, sum);
    const auto [id, tf] = block_max_pair();
    skip_.push_back(id);
    skip_.push_back(static_cast<uint8_t>(std::min<uint32_t>(tf, 255)));
  }
  block_len_ = 0;
}

IoResult<void> PostingsSerializer::close_term(uint32_t doc_freq) {
  if (block_len_ > 0) {
    // Tail deltas are plain gaps, without the minus one of the blocks. With no block before them
    // they count from 0, so documents 3 and 7 give 3 and 4.
    uint32_t prev = last_doc_encoded_;
    for (size_t i = 0; i < block_len_; ++i) {
      append_vint_u32(buffer_, docs_[i] - prev);
      prev = docs_[i];
    }
    if (term_has_freq_) {
      for (size_t i = 0; i < block_len_; ++i) append_vint_u32(buffer_, freqs_[i]);
    }
    block_len_ = 0;
  }
  // FieldSerializer passes its count of write_doc calls, so 128 or more means that skip_ holds at
  // least one entry.
  if (doc_freq >= kBlockLen) {
    std::vector<uint8_t> len;
    append_vint_u32(len, static_cast<uint32_t>(skip_.size()));
    KOVA_TRY(out_.write_all(bytes_of(len)));
    KOVA_TRY(out_.write_all(bytes_of(skip_)));
  }
  KOVA_TRY(out_.write_all(bytes_of(buffer_)));
  skip_.clear();
  buffer_.clear();
  bm25_.reset();
  return {};
}

// --- field ---

IoResult<void> FieldSerializer::new_term(common::Bytes term, uint32_t term_doc_freq,
                                         bool record_term_freq) {
  KOVA_CHECK(!term_open_, "Called new_term, while the previous term was not closed.");
  // Set before the key is inserted, so a rejected key leaves the term open and close_term has to
  // run before the next new_term.
  term_open_ = true;
  postings_->new_term(term_doc_freq, record_term_freq);
  term_info_ = termdict::TermInfo{};
  // Both ends start at the current offset; close_term moves the end once the bytes are written.
  term_info_.postings_range.start = term_info_.postings_range.end = postings_->written_bytes();
  if (positions_) {
    term_info_.positions_range.start = term_info_.positions_range.end = positions_->written_bytes();
  }
  auto inserted = dict_.insert_key(term);
  ++term_ord_;
  if (!inserted) return kovadb::unexpected(common::other_error(inserted.error().message()));
  return {};
}

void FieldSerializer::write_doc(uint32_t doc, uint32_t term_freq,
                                std::span<const uint32_t> position_deltas) {
  // This running count goes to the dictionary and decides on the skip header; the caller's
  // term_doc_freq feeds the BM25 weight alone.
  ++term_info_.doc_freq;
  postings_->write_doc(doc, term_freq);
  if (positions_) {
    KOVA_CHECK(position_deltas.size() == term_freq,
               "assertion failed: term_freq as usize == position_deltas.len()");
    positions_->write_all(position_deltas);
  }
}

IoResult<void> FieldSerializer::close_term() {
  // Lets close() call this whether or not a term is open.
  if (!term_open_) return {};
  KOVA_TRY(postings_->close_term(term_info_.doc_freq));
  term_info_.postings_range.end = postings_->written_bytes();
  if (positions_) {
    KOVA_TRY(positions_->close_term());
    term_info_.positions_range.end = positions_->written_bytes();
  }
  dict_.insert_value(term_info_);
  term_open_ = false;
  return {};
}

IoResult<void> FieldSerializer::close() {
  KOVA_TRY(close_term());
  if (positions_) KOVA_TRY(positions_->flush());
  return dict_.finish();
}

// --- index ---

IoResult<FieldSerializer> InvertedIndexSerializer::new_field(schema::Field field,
                                                             uint64_t total_num_tokens,
                                                             const FieldNormSource* norms) {
  const schema::FieldEntry& entry = schema_.get_field_entry(field);
  common::CountingWriter& terms = terms_.section_writer(field.field_id(), 0);
  common::CountingWriter& postings = postings_.section_writer(field.field_id(), 0);
  common::CountingWriter& positions = positions_.section_writer(field.field_id(), 0);
  uint8_t header[8];
  // The token total opens the postings section, low byte first, and has to be written before any
  // term's postings.
  for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(total_num_tokens >> (8 * i));
  KOVA_TRY(postings.write_all(common::Bytes(header, 8)));
  const IndexRecordOption option =
      entry.field_type().index_record_option().value_or(IndexRecordOption::kBasic);
  KOVA_ASSIGN_OR_RETURN(termdict::TermDictionaryBuilder dict,
                        termdict::TermDictionaryBuilder::create(terms));
  // Stays 0 without norms or documents, which also avoids a division by zero. 512 tokens in 128
  // documents give 4.
  float average = 0.0f;
  if (norms != nullptr && norms->num_docs() != 0) {
    average = static_cast<float>(total_num_tokens) / static_cast<float>(norms->num_docs());
  }
  auto postings_part = std::make_unique<PostingsSerializer>(postings, option, average, norms);
  std::unique_ptr<PositionSerializer> positions_part;
  // A null positions part is what tells FieldSerializer to skip all position work.
  if (option == IndexRecordOption::kWithFreqsAndPositions) {
    positions_part = std::make_unique<PositionSerializer>(positions);
  }
  return FieldSerializer(std::move(dict), std::move(postings_part), std::move(positions_part));
}

IoResult<void> InvertedIndexSerializer::close() {
  KOVA_TRY(terms_.close());
  KOVA_TRY(postings_.close());
  return positions_.close();
}

}  // namespace brennox::postings
