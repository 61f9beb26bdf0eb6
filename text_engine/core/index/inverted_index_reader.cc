/*
 * Opens one field's term dictionary, postings and positions, and turns terms into postings
 * cursors. Opening validates the sections and takes the token count off the front of the postings;
 * the remaining body is what later reads work on. A lookup has two steps: the dictionary yields a
 * TermInfo, which is then resolved against the stored slices. Callers that already hold a TermInfo
 * can skip the first step.
 */
#include "text_engine/core/index/inverted_index_reader.h"

#include <fmt/format.h>

#include "src/common/bytes.h"
#include "text_engine/common/debug.h"

namespace brennox::index {
namespace {

// `what` completes the message: "positions" gives "Failed to open field ...'s positions in the
// composite file", followed by the hint about a modified schema.
error::BrennoxError missing_section(const schema::FieldEntry& entry, std::string_view what) {
  return error::BrennoxError::data_corruption(error::DataCorruption::comment_only(
      fmt::format("Failed to open field {}'s {} in the composite file. Has the schema been "
                  "modified?",
                  common::debug_str(entry.name()), what)));
}

}  // namespace

// Facets are decided before the type's own option is consulted. An empty result means the field
// has no postings to write, and the segment fixture skips such fields.
std::optional<IndexRecordOption> record_option_of(const schema::FieldEntry& entry) {
  const schema::FieldType& type = entry.field_type();
  if (type.kind() == schema::FieldTypeKind::kFacet) return IndexRecordOption::kBasic;
  return type.index_record_option();
}

// Calls the constructor directly, so the empty postings slice needs no 8-byte count header, which
// open would insist on.
InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
  return InvertedIndexReader(termdict::TermDictionary::empty(), common::FileSlice::empty(),
                             common::FileSlice::empty(), record_option, 0);
}

error::Result<InvertedIndexReader> InvertedIndexReader::open(
    const schema::FieldEntry& entry, IndexRecordOption record_option,
    const common::FileSlice& postings_section, const std::optional<common::FileSlice>& terms,
    const std::optional<common::FileSlice>& positions) {
  // Presence is checked before anything is parsed, so a missing section is reported ahead of a
  // damaged one. If both are missing, the term dictionary is the one named.
  if (!terms) return kovadb::unexpected(missing_section(entry, "term dictionary"));
  if (!positions) return kovadb::unexpected(missing_section(entry, "positions"));
  KOVA_ASSIGN_OR_RETURN(common::FileSlice dict_body, termdict::strip_dictionary_type(*terms));
  KOVA_ASSIGN_OR_RETURN(termdict::TermDictionary dict, termdict::TermDictionary::open(dict_body));
  // Guards the split and the 8-byte load below. Exactly 8 bytes is accepted and leaves an empty
  // body.
  if (postings_section.len() < 8) return kovadb::unexpected(common::fill_buffer_error());
  auto [header, body] = postings_section.split(8);
  KOVA_ASSIGN_OR_RETURN(common::SharedBytes count, header.read_bytes());
  // The count is little-endian: bytes 05 01 followed by six zeros give 5 + 256 = 261 tokens.
  const uint64_t total_num_tokens = kovadb::load_le<uint64_t>(count.data());
  return InvertedIndexReader(std::move(dict), std::move(body), *positions, record_option,
                             total_num_tokens);
}

// The key leaves out the field, since the dictionary covers just one. The term's field is not
// compared here, so the caller must pick the reader that belongs to it.
error::Result<std::optional<termdict::TermInfo>> InvertedIndexReader::get_term_info(
    const schema::Term& term) const {
  KOVA_ASSIGN_OR_RETURN(std::optional<termdict::TermInfo> info,
                        termdict_.get(term.serialized_value_bytes()));
  return info;
}

// Answers from the dictionary entry without touching the postings. A failed lookup stays an error
// and is not turned into 0.
error::Result<uint32_t> InvertedIndexReader::doc_freq(const schema::Term& term) const {
  KOVA_ASSIGN_OR_RETURN(std::optional<termdict::TermInfo> info, get_term_info(term));
  return info ? info->doc_freq : 0u;
}

error::Result<postings::BlockSegmentPostings>
InvertedIndexReader::read_block_postings_from_terminfo(const termdict::TermInfo& info,
                                                       IndexRecordOption requested) const {
  // Passes both options because they differ in role: record_option_ says how the postings were
  // written, `requested` what the caller wants decoded.
  return postings::read_block_postings_from_terminfo(info, postings_slice_, record_option_,
                                                     requested);
}

error::Result<postings::SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const termdict::TermInfo& info, IndexRecordOption requested) const {
  return postings::read_postings_from_terminfo(info, postings_slice_, positions_slice_,
                                               record_option_, requested);
}

// Has three outcomes to keep apart: an error from either step, an empty optional for an absent
// term, and a cursor.
error::Result<std::optional<postings::SegmentPostings>> InvertedIndexReader::read_postings(
    const schema::Term& term, IndexRecordOption requested) const {
  KOVA_ASSIGN_OR_RETURN(std::optional<termdict::TermInfo> info, get_term_info(term));
  if (!info) return std::optional<postings::SegmentPostings>();
  auto opened = read_postings_from_terminfo(*info, requested);
  if (!opened) return kovadb::unexpected(std::move(opened).error());
  return std::optional<postings::SegmentPostings>(std::in_place, std::move(*opened));
}

}  // namespace brennox::index
