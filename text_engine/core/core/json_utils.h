// Helpers for JSON fields: splitting a user-written path, walking a document's JSON value into
// the terms of a segment being built, and typing a query text as a JSON term.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brennox::common {
class JsonPathWriter;
}  // namespace brennox::common
namespace brennox::postings {
class IndexingTerm;
class PostingsWriter;
struct IndexingContext;
struct IndexingPosition;
}  // namespace brennox::postings
namespace brennox::schema {
class Term;
}  // namespace brennox::schema
namespace brennox::schema::document {
class Value;
}  // namespace brennox::schema::document
namespace brennox::tokenizer {
class TextAnalyzer;
}  // namespace brennox::tokenizer

namespace brennox::core::json_utils {

// The text position state of each JSON path (by unordered path id) within one document.
using IndexingPositionsPerPath = std::unordered_map<uint32_t, postings::IndexingPosition>;

// Splits a dotted path ("a.b") into its segments. A backslash makes the next character part
// of the segment (so "a\.b" is the one segment "a.b"); a lone backslash at the end is dropped.
// The result always has at least one segment; empty segments are kept.
std::vector<std::string> split_json_path(std::string_view path);

// Indexes one value of a JSON field for document `doc`. `term_buffer` holds the field's
// header with type code 'j'; `path_writer` the path of the value. Objects push each key (a key
// holding a 0 byte is skipped with its value), arrays index every element at the same path,
// null is skipped. A leaf becomes terms [header][path id u32 BE][type code][value]: texts are
// tokenized by `analyzer` with positions kept per path in `positions`; a u64 that fits an i64
// is indexed as i64; i64, f64, bool and dates (truncated to whole seconds) in their term
// encodings. Facet, bytes, IP address and pre-tokenized leaves are skipped.
void index_json_value(uint32_t doc, const schema::document::Value& value,
                      tokenizer::TextAnalyzer& analyzer, postings::IndexingTerm& term_buffer,
                      common::JsonPathWriter& path_writer, postings::PostingsWriter& writer,
                      postings::IndexingContext& ctx, IndexingPositionsPerPath& positions);

// Appends to a JSON path term (type 'j', path, 0x00, nothing after) the typed form of `text`:
// the first of an RFC 3339 date-time (truncated to whole seconds when asked), an i64, a u64,
// an f64 (decimal, exponent, infinity and NaN words) and "true"/"false". Nothing when the text
// is none of them, or is a date outside the range of 64-bit nanoseconds. A term of another
// shape is a broken invariant of the caller.
std::optional<schema::Term> convert_to_fast_value_and_append_to_json_term(
    schema::Term term, std::string_view text, bool truncate_date_for_search);

}  // namespace brennox::core::json_utils
