// The character tests and case mapping of the tokenizers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brennox::tokenizer {

// A letter or digit: ASCII letters and digits, and non-ASCII code points with the Alphabetic
// property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(uint32_t code_point);

// Whether every byte of `text` is below 0x80. Inline: it runs once per token.
inline bool is_ascii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t acc = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    acc |= word;
  }
  for (; n > 0; ++p, --n) acc |= static_cast<uint8_t>(*p);
  return (acc & 0x8080808080808080ULL) == 0;
}

// Decodes the character at `pos`; returns its code point and sets `len` to its byte length.
// A byte that does not start a well-formed sequence gives -1 with `len` 1.
int32_t decode_utf8(std::string_view text, size_t pos, size_t& len);

// Appends the lower-case form of `text` to `out`, one code point at a time with the full
// mapping and no context rules. Bytes that are not well-formed UTF-8 are copied unchanged.
void append_lowercase(std::string_view text, std::string& out);

}  // namespace brennox::tokenizer
