// The character tests and case mapping of the tokenizers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brennox::tokenizer {

// A letter or digit: ASCII letters and digits, and non-ASCII code points with the Alphabetic
// property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(uint32_t code_point);

// Decodes the character at `pos`; returns its code point and sets `len` to its byte length.
// A byte that does not start a well-formed sequence gives -1 with `len` 1.
int32_t decode_utf8(std::string_view text, size_t pos, size_t& len);

// Appends the lower-case form of `text` to `out`, one code point at a time with the full
// mapping and no context rules. Bytes that are not well-formed UTF-8 are copied unchanged.
void append_lowercase(std::string_view text, std::string& out);

}  // namespace brennox::tokenizer
