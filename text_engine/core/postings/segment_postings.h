// Readers of one term's postings: SkipReader (the skip entries), BlockSegmentPostings (one
// block of up to 128 documents and term frequencies at a time) and SegmentPostings (the
// document cursor, with the term's positions when they were asked for).
//
// Stored bytes are checked against the term's range: damage found when a term is opened is a
// DataCorruption error of the opening; damage met later ends the cursor at TERMINATED and sets
// corrupted(), which the caller turns into an error when its walk ends.
//
// Thread safety: a cursor belongs to one thread; the bytes it reads are shared and immutable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "text_engine/common/file_slice.h"
#include "text_engine/core/docset/docset.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/positions/position_reader.h"
#include "text_engine/core/query/bm25.h"
#include "text_engine/core/schema/field_type.h"
#include "text_engine/core/termdict/term_info_store.h"

namespace brennox::postings {

using docset::DocId;
using docset::TERMINATED;
using schema::IndexRecordOption;

// What a cursor does with a term's frequencies.
enum class FreqReadingOption : uint8_t {
  kNoFreq,    // the term has none, or they are not wanted
  kSkipFreq,  // present but not decoded
  kReadFreq,  // decoded
};

class SkipReader {
 public:
  SkipReader() = default;
  // `skip` are the term's skip entries (empty below 128 documents).
  SkipReader(common::Bytes skip, uint32_t doc_freq, IndexRecordOption entry_option);

  // The last document of the current block; TERMINATED on the final (variable-length) block.
  DocId last_doc_in_block() const { return last_doc_in_block_; }
  DocId last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  // Whether the current block is the final, variable-length one (the skip position's end mark).
  bool is_final_block() const { return !bitpacked_; }
  uint64_t byte_offset() const { return byte_offset_; }
  uint64_t position_offset() const { return position_offset_; }
  uint32_t remaining_docs() const { return remaining_docs_; }
  uint8_t doc_num_bits() const { return doc_num_bits_; }
  bool strict_delta() const { return strict_delta_; }
  uint8_t tf_num_bits() const { return tf_num_bits_; }
  uint32_t tf_sum() const { return tf_sum_; }
  uint8_t block_max_fieldnorm_id() const { return block_max_fieldnorm_id_; }
  uint32_t block_max_term_freq() const { return block_max_tf_; }
  bool corrupted() const { return corrupted_; }

  void advance();
  // Advances while the current block ends before target. Returns whether it moved.
  bool seek(DocId target);
  // Ends the walk after damage was found.
  void mark_corrupted();

 private:
  void read_block_info();
  void become_final(uint32_t num_docs);

  const uint8_t* skip_ = nullptr;
  const uint8_t* skip_end_ = nullptr;
  IndexRecordOption entry_option_ = IndexRecordOption::kBasic;
  DocId last_doc_in_block_ = TERMINATED;
  DocId last_doc_in_previous_block_ = 0;
  uint32_t remaining_docs_ = 0;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  bool bitpacked_ = false;
  uint8_t doc_num_bits_ = 0;
  bool strict_delta_ = false;
  uint8_t tf_num_bits_ = 0;
  uint32_t tf_sum_ = 0;
  uint8_t block_max_fieldnorm_id_ = 0;
  uint32_t block_max_tf_ = 0;
  bool corrupted_ = false;
};

class BlockSegmentPostings {
 public:
  // No documents: the current block is empty and the document frequency 0.
  static BlockSegmentPostings empty();
  // Opens the term's postings bytes. `field_option` is the field's, `requested` what the caller
  // wants (the smaller of the two is used).
  static error::Result<BlockSegmentPostings> open(uint32_t doc_freq, common::SharedBytes bytes,
                                                  IndexRecordOption field_option,
                                                  IndexRecordOption requested);

  std::span<const DocId> docs() const { return {docs_.data(), doc_len_}; }
  // Empty when no frequencies were decoded for this block.
  std::span<const uint32_t> freqs() const { return {freqs_.data(), freq_len_}; }
  DocId doc(size_t i) const { return docs_[i]; }
  uint32_t freq(size_t i) const { return freqs_[i]; }
  // All 128 entries: a final block's documents are followed by TERMINATED, and freq(i) is what
  // the cursor answers as the term frequency of entry i.
  const DocId* doc_entries() const { return docs_.data(); }
  const uint32_t* freq_entries() const { return freqs_.data(); }
  uint32_t doc_freq() const { return doc_freq_; }
  FreqReadingOption freq_reading_option() const { return freq_mode_; }
  const SkipReader& skip_reader() const { return skip_; }
  bool corrupted() const { return corrupted_; }
  // The blocks decoded so far (a block is decoded at most once per visit).
  uint32_t blocks_decoded() const { return blocks_decoded_; }

  // Moves to the next block and loads it.
  void advance();
  // Moves, by skip entries alone, to the first block whose last document is >= target (the
  // block is loaded by load_block). Returns whether the block changed.
  bool seek_block(DocId target) {
    if (skip_.last_doc_in_block() >= target) return false;
    return seek_later_block(target);
  }
  // Whether the current block is decoded (false after the skip position moved).
  bool loaded() const { return loaded_; }
  // The bound block_max_score computed for the current block, if it did.
  const std::optional<float>& cached_block_max_score() const { return block_max_score_; }
  // Decodes the current block, once.
  void load_block() {
    if (!loaded_) decode_block();
  }

  // An upper bound of the BM25 scores of the current block. `norms` answers fieldnorm_id(doc).
  // A full block is bounded from its skip entry, by `entry_bound(fieldnorm id, term
  // frequency)` (the weight's score of the pair by default); the final block from its
  // documents once decoded (the weight's own bound before). Kept until the block changes.
  template <typename Norms, typename EntryBound>
  float block_max_score(const Norms& norms, const query::Bm25Weight& weight,
                        EntryBound&& entry_bound);
  template <typename Norms>
  float block_max_score(const Norms& norms, const query::Bm25Weight& weight) {
    return block_max_score(norms, weight,
                           [&](uint8_t id, uint32_t tf) { return weight.score(id, tf); });
  }

 private:
  BlockSegmentPostings() = default;
  bool seek_later_block(DocId target);
  void decode_block();
  void fail();

  common::SharedBytes bytes_;
  const uint8_t* data_ = nullptr;  // the bytes after the skip entries
  size_t data_len_ = 0;
  uint32_t doc_freq_ = 0;
  std::array<DocId, 128> docs_;
  std::array<uint32_t, 128> freqs_;
  size_t doc_len_ = 0;
  size_t freq_len_ = 0;
  SkipReader skip_;
  bool loaded_ = false;
  FreqReadingOption freq_mode_ = FreqReadingOption::kNoFreq;
  std::optional<float> block_max_score_;
  bool corrupted_ = false;
  uint32_t blocks_decoded_ = 0;
};

// A document cursor over a term, with its term frequencies and (optionally) positions.
class Postings : public docset::DocSet {
 public:
  // The current document's term frequency (1 when the term has none).
  virtual uint32_t term_freq() const = 0;
  // Appends the current document's positions, each plus offset. A term without term
  // frequencies appends nothing.
  virtual void append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& output) = 0;
  void positions(std::vector<uint32_t>& output) {
    output.clear();
    append_positions_with_offset(0, output);
  }
  // Whether the walk met damaged bytes (and ended early, at TERMINATED, or lost positions).
  virtual bool corrupted() const = 0;
};

// The position of the first entry >= target in a block of 128 ascending entries whose last
// entry is >= target (the block's last document, or the end marker that pads a tail), given
// that the entries before `from` are below target.
size_t first_at_or_after(const DocId* d, size_t from, DocId target);

class SegmentPostings final : public Postings {
 public:
  // On TERMINATED, with document frequency 0.
  static SegmentPostings empty();
  SegmentPostings(BlockSegmentPostings block, std::optional<positions::PositionReader> positions)
      : block_(std::move(block)), positions_(std::move(positions)) {}

  DocId doc() const override { return block_.doc(cur_); }
  DocId advance() override {
    if (cur_ < 127) {
      ++cur_;
    } else {
      cur_ = 0;
      block_.advance();
    }
    return doc();
  }
  DocId seek(DocId target) override;
  uint32_t size_hint() const override { return block_.doc_freq(); }
  uint32_t doc_freq() const { return block_.doc_freq(); }
  uint32_t term_freq() const override { return block_.freq(cur_); }
  // The current document's place in the decoded block: docs()[block_cursor()] is doc().
  size_t block_cursor() const { return cur_; }
  // Moves on to the i-th entry of the decoded block, or to the next block's first document
  // when i is 128 (as advance() does from the last entry). REQUIRES: block_cursor() <= i <= 128.
  DocId advance_to_entry(size_t i) {
    if (i < 128) {
      cur_ = i;
    } else {
      cur_ = 0;
      block_.advance();
    }
    return doc();
  }
  void append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& output) override;
  bool corrupted() const override { return block_.corrupted() || positions_corrupted_; }

  const BlockSegmentPostings& block_postings() const { return block_; }
  BlockSegmentPostings& block_postings() { return block_; }

 private:
  BlockSegmentPostings block_;
  size_t cur_ = 0;
  std::optional<positions::PositionReader> positions_;
  bool positions_corrupted_ = false;
  // Where the positions of the document at pos_index_ start, within the block that was the
  // pos_block_-th decoded: successive documents of a block add only the frequencies between.
  uint32_t pos_block_ = UINT32_MAX;
  size_t pos_index_ = 0;
  uint64_t pos_start_ = 0;
};

// Opening a term from its TermInfo. `postings_body` is the field's postings section after its
// 8-byte header, `positions_section` its positions section. A range outside its section is a
// DataCorruption error.
error::Result<BlockSegmentPostings> read_block_postings_from_terminfo(
    const termdict::TermInfo& info, const common::FileSlice& postings_body,
    IndexRecordOption field_option, IndexRecordOption requested);
error::Result<SegmentPostings> read_postings_from_terminfo(
    const termdict::TermInfo& info, const common::FileSlice& postings_body,
    const common::FileSlice& positions_section, IndexRecordOption field_option,
    IndexRecordOption requested);

template <typename Norms, typename EntryBound>
float BlockSegmentPostings::block_max_score(const Norms& norms, const query::Bm25Weight& weight,
                                            EntryBound&& entry_bound) {
  if (block_max_score_) return *block_max_score_;
  if (skip_.is_final_block()) {
    if (!loaded_) return weight.max_score();
    float best = 0.0f;
    const size_t n = std::min(doc_len_, freq_len_);
    for (size_t i = 0; i < n; ++i) {
      best = std::max(best, weight.score(norms.fieldnorm_id(docs_[i]), freqs_[i]));
    }
    block_max_score_ = best;
    return best;
  }
  block_max_score_ = entry_bound(skip_.block_max_fieldnorm_id(), skip_.block_max_term_freq());
  return *block_max_score_;
}

}  // namespace brennox::postings
