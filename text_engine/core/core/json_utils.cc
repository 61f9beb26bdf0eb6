/*
 * Splits dotted paths, turns a JSON value into postings and turns query text into a typed JSON
 * term. Indexing recurses through objects and arrays with one path writer and one term buffer
 * shared by the whole walk, so each step must leave them as the next one expects. The indexing and
 * query sides have to pick the same type for the same number, which is why both prefer i64 over
 * u64.
 */
#include "text_engine/core/core/json_utils.h"

#include <charconv>
#include <limits>

#include "src/common/check.h"
#include "text_engine/common/date_time.h"
#include "text_engine/common/json_path.h"
#include "text_engine/core/postings/indexing_context.h"
#include "text_engine/core/postings/postings_writer.h"
#include "text_engine/core/schema/document/value.h"
#include "text_engine/core/schema/term.h"
#include "text_engine/core/tokenizer/tokenizer.h"

namespace brennox::core::json_utils {

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  for (char c : path) {
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next segment is
      // collected.
      current.clear();
    } else if (c == '\\') {
      escaped = true;
    } else {
      current += c;
    }
  }
  // Runs even when nothing was collected, which keeps a last empty segment: "a." pushes "a" at the
  // dot and "" here.
  segments.push_back(std::move(current));
  return segments;
}

}  // namespace brennox::core::json_utils

namespace brennox::core::json_utils {

namespace {

using schema::document::LeafKind;
using schema::document::ReferenceValue;
using schema::document::Value;

constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Borrows what it works on, so it must not outlive the call that builds it. `path` is balanced by
// one pop for each push, while the value part of `term` is rewritten at each indexed leaf.
struct JsonWalk {
  uint32_t doc;
  tokenizer::TextAnalyzer& analyzer;
  postings::IndexingTerm& term;
  common::JsonPathWriter& path;
  postings::PostingsWriter& writer;
  postings::IndexingContext& ctx;
  IndexingPositionsPerPath& positions;

  void value(const Value& v) {
    ReferenceValue rv = v.as_value();
    if (rv.is_object()) {
      while (auto entry = rv.object().next()) {
        // A key holding the end-of-path byte could not be written back; skip its subtree.
        if (entry->first.find('\0') != std::string_view::npos) continue;
        path.push(entry->first);
        value(entry->second);
        path.pop();
      }
    } else if (rv.is_array()) {
      while (auto element = rv.array().next()) value(*element);
    } else {
      leaf(rv.leaf());
    }
  }

  // Completes a term whose value so far is just the path id, then records it at position 0.
  // Big-endian bytes make terms of one path and type sort in the order of their encoded numbers.
  void typed(schema::Type type, uint64_t encoded) {
    term.append_byte(static_cast<uint8_t>(type));
    term.append_u64_be(encoded);
    writer.subscribe(doc, 0, term, ctx);
  }

  void leaf(const schema::document::ReferenceValueLeaf& leaf) {
    const LeafKind kind = schema::document::leaf_kind(leaf);
    // Unsupported kinds leave before a path id is allocated, so a path seen only with such leaves
    // gets none here.
    switch (kind) {
      case LeafKind::kNull:
      case LeafKind::kFacet:
      case LeafKind::kBytes:
      case LeafKind::kIpAddr:
      case LeafKind::kPreTokStr:
        // Not supported inside JSON values: skipped, as the column store skips them.
        return;
      default:
        break;
    }
    const uint32_t path_id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path.as_str());
    // Removes what the previous leaf left in the shared buffer; without it each term would be
    // appended to the one before.
    term.truncate_value_bytes(0);
    term.append_u32_be(path_id);
    switch (kind) {
      case LeafKind::kString: {
        term.append_byte(static_cast<uint8_t>(schema::Type::kStr));
        // Created at the first text of this path and reused for later ones, so the texts of an
        // array share one running state.
        postings::IndexingPosition& pos = positions[path_id];
        writer.index_text(doc, analyzer.reused_token_stream(std::get<std::string_view>(leaf)), term,
                          ctx, pos);
        return;
      }
      case LeafKind::kU64: {
        const uint64_t v = std::get<uint64_t>(leaf);
        // 5 is indexed as i64, while 9223372036854775808, one above the i64 maximum, stays u64.
        // The query conversion tries i64 first and so arrives at the same type.
        if (v <= kI64Max) {
          typed(schema::Type::kI64, schema::i64_to_u64(static_cast<int64_t>(v)));
        } else {
          typed(schema::Type::kU64, v);
        }
        return;
      }
      case LeafKind::kI64:
        typed(schema::Type::kI64, schema::i64_to_u64(std::get<int64_t>(leaf)));
        return;
      case LeafKind::kF64:
        typed(schema::Type::kF64, schema::f64_to_u64(std::get<double>(leaf)));
        return;
      case LeafKind::kBool:
        typed(schema::Type::kBool, std::get<bool>(leaf) ? 1 : 0);
        return;
      case LeafKind::kDateTime: {
        const common::DateTime d =
            std::get<common::DateTime>(leaf).truncate(common::DateTimePrecision::kSeconds);
        typed(schema::Type::kDate, schema::i64_to_u64(d.into_timestamp_nanos()));
        return;
      }
      default:
        return;
    }
  }
};

// An optional sign (a minus only when `allow_minus`) followed by digits and nothing else.
template <typename T>
std::optional<T> parse_integer(std::string_view text, bool allow_minus) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // Without this, "+-5" would lose its plus and be read as -5.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) return std::nullopt;
  } else if (!text.empty() && text[0] == '-' && !allow_minus) {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A partial match such as 12 in "12ab" is refused, and so is a number out of range for T, which
  // lets the caller go on to another type.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small a zero, keeping the sign.
    const bool negative = text[0] == '-';
    std::string_view digits = text.substr(negative ? 1 : 0);
    const size_t e = digits.find_first_of("eE");
    const bool large = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] != '-';
    v = large ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -v : v;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

void index_json_value(uint32_t doc, const schema::document::Value& value,
                      tokenizer::TextAnalyzer& analyzer, postings::IndexingTerm& term_buffer,
                      common::JsonPathWriter& path_writer, postings::PostingsWriter& writer,
                      postings::IndexingContext& ctx, IndexingPositionsPerPath& positions) {
  JsonWalk{doc, analyzer, term_buffer, path_writer, writer, ctx, positions}.value(value);
}

std::optional<schema::Term> convert_to_fast_value_and_append_to_json_term(
    schema::Term term, std::string_view text, bool truncate_date_for_search) {
  KOVA_CHECK(term.typ() == schema::Type::kJson, "expecting a Term with a json type and json path");
  const std::string_view value = term.serialized_value_bytes();
  const size_t end_of_path = value.find('\0');
  KOVA_CHECK(end_of_path != std::string_view::npos,
             "expecting a Term with a json type and json path");
  // The first 0 byte must also be the last byte: for the path "a" it is at index 1 and the size is
  // 2.
  KOVA_CHECK(end_of_path + 1 == value.size(), "JSON value bytes should be empty");
  if (auto date = schema::document::parse_rfc3339(text)) {
    // Indexed dates hold whole seconds, so an exact lookup can match only when the text is cut the
    // same way.
    if (truncate_date_for_search) *date = date->truncate(common::DateTimePrecision::kSeconds);
    term.append_type_and_fast_value(*date);
    return term;
  }
  // The order of the attempts fixes the type: "7" becomes i64, "9223372036854775808" overflows i64
  // and becomes u64, and "18446744073709551616" overflows both and becomes f64.
  if (auto i = parse_integer<int64_t>(text, true)) {
    term.append_type_and_fast_value(*i);
    return term;
  }
  if (auto u = parse_integer<uint64_t>(text, false)) {
    term.append_type_and_fast_value(*u);
    return term;
  }
  if (auto f = parse_f64(text)) {
    term.append_type_and_fast_value(*f);
    return term;
  }
  if (text == "true" || text == "false") {
    term.append_type_and_fast_value(text == "true");
    return term;
  }
  return std::nullopt;
}

}  // namespace brennox::core::json_utils
