// QueryParserError: why a query string could not become a query, one kind per failure, each
// with its own message. It is a type of its own: callers word it for their users (the text
// adapter shows "Invalid query: " followed by the message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brennox::query {

// Why a text is no integer. Debug form: ParseIntError { kind: InvalidDigit }.
struct ParseIntError {
  enum class Kind : uint8_t { kEmpty, kInvalidDigit, kPosOverflow, kNegOverflow };
  Kind kind;

  std::string debug_string() const;
  bool operator==(const ParseIntError&) const = default;
};
// "Empty", "InvalidDigit", "PosOverflow", "NegOverflow".
std::string_view debug_name(ParseIntError::Kind kind);

// Why a text is no floating-point number. Debug form: ParseFloatError { kind: Invalid }.
struct ParseFloatError {
  enum class Kind : uint8_t { kEmpty, kInvalid };
  Kind kind;

  std::string debug_string() const;
  bool operator==(const ParseFloatError&) const = default;
};

// A text other than "true" and "false". Debug form: ParseBoolError.
struct ParseBoolError {
  std::string debug_string() const { return "ParseBoolError"; }
  bool operator==(const ParseBoolError&) const = default;
};

// Why a text is no standard base64. Debug forms: InvalidByte(offset, byte), InvalidLength(len),
// InvalidLastSymbol(offset, byte), InvalidPadding, numbers in decimal.
struct Base64DecodeError {
  enum class Kind : uint8_t { kInvalidByte, kInvalidLength, kInvalidLastSymbol, kInvalidPadding };
  Kind kind;
  size_t offset = 0;  // kInvalidByte, kInvalidLastSymbol; the length for kInvalidLength
  uint8_t byte = 0;   // kInvalidByte, kInvalidLastSymbol

  std::string debug_string() const;
  bool operator==(const Base64DecodeError&) const = default;
};

class QueryParserError {
 public:
  enum class Kind : uint8_t {
    kSyntaxError,
    kUnsupportedQuery,
    kFieldDoesNotExist,
    kIntegerExpected,
    kBase64Expected,
    kFloatExpected,
    kBoolExpected,
    kOnlyExcludingTerms,
    kNoDefaultField,
    kFieldNotIndexed,
    kNoPositionsIndexed,
    kPhraseNeedsTwoTerms,
    kTokenizerUnknown,
    kDateFormatInvalid,
    kFacetMalformed,
    kIpMalformed,
  };

  // "Syntax Error: {query}", the query string unchanged.
  static QueryParserError syntax_error(std::string_view query);
  // "Unsupported query: {text}".
  static QueryParserError unsupported_query(std::string_view text);
  // "Field does not exist: '{name}'".
  static QueryParserError field_does_not_exist(std::string_view name);
  // "Expected a valid integer: '{debug form}'".
  static QueryParserError integer_expected(ParseIntError error);
  // "Expected base64: '{debug form}'".
  static QueryParserError base64_expected(Base64DecodeError error);
  // "Expected a float value: '{debug form}'".
  static QueryParserError float_expected(ParseFloatError error);
  // "Expected a bool value: 'ParseBoolError'".
  static QueryParserError bool_expected(ParseBoolError error);
  // "Invalid query: Only excluding terms given".
  static QueryParserError only_excluding_terms();
  // "No default field declared and no field specified in query".
  static QueryParserError no_default_field();
  // "The field '{name}' is not declared as indexed".
  static QueryParserError field_not_indexed(std::string_view name);
  // "The field '{name}' does not have positions indexed".
  static QueryParserError no_positions_indexed(std::string_view name);
  // "The phrase '{"phrase"}' does not produce at least two terms using the tokenizer
  // '{"tokenizer"}'", both in quoted debug form.
  static QueryParserError phrase_needs_two_terms(std::string_view phrase,
                                                 std::string_view tokenizer);
  // "The tokenizer '{"tokenizer"}' for the field '{"field"}' is unknown", both quoted.
  static QueryParserError tokenizer_unknown(std::string_view tokenizer, std::string_view field);
  // "The date field has an invalid format".
  static QueryParserError date_format_invalid();
  // "The facet field is malformed: {the facet error's message}".
  static QueryParserError facet_malformed(std::string_view facet_error_message);
  // "The ip field is malformed: invalid IP address syntax".
  static QueryParserError ip_malformed();

  Kind kind() const { return kind_; }
  // The message, as the table of kinds above gives it.
  const std::string& display() const { return message_; }

  bool operator==(const QueryParserError&) const = default;

 private:
  QueryParserError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace brennox::query
