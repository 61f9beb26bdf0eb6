// UTF-8 decoding and the character classes of the query language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brennox::query_grammar {

struct DecodedChar {
  char32_t code_point;
  uint32_t length;  // bytes taken; 0 when the bytes at the position are not well-formed UTF-8
};

// Decodes the character starting at byte `pos` of `text`. REQUIRES: pos < text.size().
// Overlong forms, surrogates, values above U+10FFFF and cut sequences give length 0.
DecodedChar decode_utf8(std::string_view text, size_t pos);

bool is_valid_utf8(std::string_view text);

// Space, tab, line feed and carriage return: the characters that separate clauses.
inline bool is_blank(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Characters that need a backslash inside a field name: space ! " ' ( ) * + : [ \ ] ^ { } `.
bool is_field_name_special(char32_t c);

// Characters that end an unquoted word: white space and " ' ( ) : [ \ ] ^ { } `.
bool is_term_stop(char32_t c);

// Characters that end a range bound: white space and " ( ) [ ] { }.
bool is_range_value_stop(char32_t c);

// Characters that may follow the "*" of an exists form (besides the end of the input):
// white space and " ' ( ) : [ \ ] ^ { } `, the same set as the word stops.
inline bool is_exists_follower(char32_t c) { return is_term_stop(c); }

// Characters whose backslash an unquoted word drops: white space and " ' ( ) - : [ \ ] ^ { } `.
bool is_escapable_in_word(char32_t c);

}  // namespace brennox::query_grammar
