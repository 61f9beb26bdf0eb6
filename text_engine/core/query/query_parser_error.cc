/*
 * Turns each reason a query can be refused into a kind plus a finished English message. The small
 * value errors (integer, float, bool, base64) first render themselves through debug_string(), and
 * the matching factory then embeds that text between single quotes. A factory builds its message
 * at once, so later reads through display() format nothing and the error keeps no view of the
 * caller's text. Tests compare these strings literally, so a change of wording or quoting here
 * changes observable results.
 */
#include "text_engine/core/query/query_parser_error.h"

#include <fmt/format.h>

#include "text_engine/common/debug.h"

namespace brennox::query {

std::string_view debug_name(ParseIntError::Kind kind) {
  switch (kind) {
    case ParseIntError::Kind::kEmpty:
      return "Empty";
    case ParseIntError::Kind::kInvalidDigit:
      return "InvalidDigit";
    case ParseIntError::Kind::kPosOverflow:
      return "PosOverflow";
    case ParseIntError::Kind::kNegOverflow:
      return "NegOverflow";
  }
  // Reached only when kind holds a value outside the four enumerators, since each case returns.
  // Both return paths yield string literals, so the returned view stays valid for the whole
  // program.
  return "InvalidDigit";
}

std::string ParseIntError::debug_string() const {
  return common::DebugStruct("ParseIntError").field("kind", debug_name(kind)).finish();
}

std::string ParseFloatError::debug_string() const {
  return common::DebugStruct("ParseFloatError")
      .field("kind", kind == Kind::kEmpty ? "Empty" : "Invalid")
      .finish();
}

// The meaning of offset depends on kind: a position for a bad byte or last symbol, the input
// length for kInvalidLength. byte is a uint8_t, which fmt prints as a number, so '$' at position 1
// gives "InvalidByte(1, 36)".
std::string Base64DecodeError::debug_string() const {
  switch (kind) {
    case Kind::kInvalidByte:
      return fmt::format("InvalidByte({}, {})", offset, byte);
    case Kind::kInvalidLength:
      return fmt::format("InvalidLength({})", offset);
    case Kind::kInvalidLastSymbol:
      return fmt::format("InvalidLastSymbol({}, {})", offset, byte);
    case Kind::kInvalidPadding:
      return "InvalidPadding";
  }
  return "InvalidPadding";
}

QueryParserError QueryParserError::syntax_error(std::string_view query) {
  // The query is passed as an argument and not as the format string, so braces in the user's text
  // are copied literally.
  return {Kind::kSyntaxError, fmt::format("Syntax Error: {}", query)};
}

QueryParserError QueryParserError::unsupported_query(std::string_view text) {
  return {Kind::kUnsupportedQuery, fmt::format("Unsupported query: {}", text)};
}

QueryParserError QueryParserError::field_does_not_exist(std::string_view name) {
  return {Kind::kFieldDoesNotExist, fmt::format("Field does not exist: '{}'", name)};
}

QueryParserError QueryParserError::integer_expected(ParseIntError error) {
  return {Kind::kIntegerExpected,
          fmt::format("Expected a valid integer: '{}'", error.debug_string())};
}

QueryParserError QueryParserError::base64_expected(Base64DecodeError error) {
  return {Kind::kBase64Expected, fmt::format("Expected base64: '{}'", error.debug_string())};
}

QueryParserError QueryParserError::float_expected(ParseFloatError error) {
  return {Kind::kFloatExpected, fmt::format("Expected a float value: '{}'", error.debug_string())};
}

QueryParserError QueryParserError::bool_expected(ParseBoolError error) {
  return {Kind::kBoolExpected, fmt::format("Expected a bool value: '{}'", error.debug_string())};
}

QueryParserError QueryParserError::only_excluding_terms() {
  return {Kind::kOnlyExcludingTerms, "Invalid query: Only excluding terms given"};
}

QueryParserError QueryParserError::no_default_field() {
  return {Kind::kNoDefaultField, "No default field declared and no field specified in query"};
}

QueryParserError QueryParserError::field_not_indexed(std::string_view name) {
  return {Kind::kFieldNotIndexed, fmt::format("The field '{}' is not declared as indexed", name)};
}

QueryParserError QueryParserError::no_positions_indexed(std::string_view name) {
  return {Kind::kNoPositionsIndexed,
          fmt::format("The field '{}' does not have positions indexed", name)};
}

QueryParserError QueryParserError::phrase_needs_two_terms(std::string_view phrase,
                                                          std::string_view tokenizer) {
  // debug_str adds its own double quotes inside the single quotes of the format, so the phrase a b
  // with the tokenizer raw reads '"a b"' and '"raw"'.
  return {Kind::kPhraseNeedsTwoTerms,
          fmt::format("The phrase '{}' does not produce at least two terms using the "
                      "tokenizer '{}'",
                      common::debug_str(phrase), common::debug_str(tokenizer))};
}

QueryParserError QueryParserError::tokenizer_unknown(std::string_view tokenizer,
                                                     std::string_view field) {
  // Unlike the other messages that name a field, this one shows the field in quoted debug form
  // too, as in '"odd"'.
  return {Kind::kTokenizerUnknown,
          fmt::format("The tokenizer '{}' for the field '{}' is unknown",
                      common::debug_str(tokenizer), common::debug_str(field))};
}

QueryParserError QueryParserError::date_format_invalid() {
  return {Kind::kDateFormatInvalid, "The date field has an invalid format"};
}

QueryParserError QueryParserError::facet_malformed(std::string_view facet_error_message) {
  return {Kind::kFacetMalformed,
          fmt::format("The facet field is malformed: {}", facet_error_message)};
}

QueryParserError QueryParserError::ip_malformed() {
  return {Kind::kIpMalformed, "The ip field is malformed: invalid IP address syntax"};
}

}  // namespace brennox::query
