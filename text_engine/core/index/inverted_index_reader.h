// InvertedIndexReader: the read side of one field's inverted index in one segment: its term
// dictionary, the postings and positions of its terms, the field's record option and the number
// of tokens the field received in the segment.
#pragma once

#include <cstdint>
#include <optional>

#include "text_engine/common/file_slice.h"
#include "text_engine/core/directory/composite_file.h"
#include "text_engine/core/error/error.h"
#include "text_engine/core/postings/segment_postings.h"
#include "text_engine/core/schema/field_type.h"
#include "text_engine/core/schema/schema.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/core/termdict/termdict.h"

namespace brennox::index {

using schema::IndexRecordOption;

// Immutable; shared between the segment reader's cache and every caller, and readable by any
// number of threads at once. Holds its own references to the file data, so it outlives the
// segment reader that opened it.
class InvertedIndexReader {
 public:
  InvertedIndexReader(termdict::TermDictionary termdict, common::FileSlice postings_slice,
                      common::FileSlice positions_slice, IndexRecordOption record_option,
                      uint64_t total_num_tokens)
      : termdict_(std::move(termdict)),
        postings_slice_(std::move(postings_slice)),
        positions_slice_(std::move(positions_slice)),
        record_option_(record_option),
        total_num_tokens_(total_num_tokens) {}

  // No terms, no tokens.
  static InvertedIndexReader empty(IndexRecordOption record_option);

  // Opens the reader of `field` from its three sections. `positions` absent fails with the
  // positions DataCorruption text; a short section is unexpected end of file; an unreadable
  // dictionary is IoError.
  static error::Result<InvertedIndexReader> open(const schema::FieldEntry& entry,
                                                 IndexRecordOption record_option,
                                                 const common::FileSlice& postings_section,
                                                 const std::optional<common::FileSlice>& terms,
                                                 const std::optional<common::FileSlice>& positions);

  const termdict::TermDictionary& termdict() const { return termdict_; }
  IndexRecordOption record_option() const { return record_option_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }
  // After the 8-byte token count.
  const common::FileSlice& postings_slice() const { return postings_slice_; }
  const common::FileSlice& positions_slice() const { return positions_slice_; }

  // The term's entry, looked up by its value bytes (after field and type code).
  error::Result<std::optional<termdict::TermInfo>> get_term_info(const schema::Term& term) const;
  // The term's document frequency, deleted documents included; 0 when absent.
  error::Result<uint32_t> doc_freq(const schema::Term& term) const;

  // The term's block postings, decoded as the smaller of `requested` and the field's option
  // asks; the first block loaded. A range outside the section is DataCorruption.
  error::Result<postings::BlockSegmentPostings> read_block_postings_from_terminfo(
      const termdict::TermInfo& info, IndexRecordOption requested) const;
  // The cursor on the term's first document, with positions only when both the field and the
  // request record them.
  error::Result<postings::SegmentPostings> read_postings_from_terminfo(
      const termdict::TermInfo& info, IndexRecordOption requested) const;
  // None when the term is not in the dictionary.
  error::Result<std::optional<postings::SegmentPostings>> read_postings(
      const schema::Term& term, IndexRecordOption requested) const;

 private:
  termdict::TermDictionary termdict_;
  common::FileSlice postings_slice_;
  common::FileSlice positions_slice_;
  IndexRecordOption record_option_;
  uint64_t total_num_tokens_;
};

// What a field's postings record: text and JSON fields their indexing option's record (none
// without one), other indexed fields Basic, facets always Basic.
std::optional<IndexRecordOption> record_option_of(const schema::FieldEntry& entry);

}  // namespace brennox::index
