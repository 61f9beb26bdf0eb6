/*
 * Turns bytes into code points and sorts these into the classes that tell the query parser where a
 * field name, word or range bound ends. A failed decode gives code point 0, which is in none of
 * the classes, so callers must check for length 0 before advancing. The classes are ASCII masks,
 * and three of them also take in Unicode white space.
 */
#include "text_engine/query_grammar/chars.h"

namespace brennox::query_grammar {

DecodedChar decode_utf8(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  uint32_t length;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
    // Smallest code point that needs this length: C0 80 decodes to 0, below 0x80, and fails the
    // final check.
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {0, 0};
  }
  // Subtracting avoids a wrapping pos + length, but needs pos within the text.
  if (text.size() - pos < length) return {0, 0};
  for (uint32_t i = 1; i < length; ++i) {
    const uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const uint32_t length = decode_utf8(text, pos).length;
    // Adding a length of 0 would loop forever.
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// A set of ASCII characters as a 128-bit mask.
struct AsciiSet {
  uint64_t low = 0;
  uint64_t high = 0;
  constexpr explicit AsciiSet(std::string_view chars) {
    for (char c : chars) {
      const auto u = static_cast<unsigned char>(c);
      // ':' (58) sets bit 58 of low, '[' (91) bit 27 of high; from 128 up the shift would be
      // undefined.
      if (u < 64) {
        low |= uint64_t{1} << u;
      } else {
        high |= uint64_t{1} << (u - 64);
      }
    }
  }
  constexpr bool contains(char32_t c) const {
    if (c < 64) return (low >> c) & 1;
    if (c < 128) return (high >> (c - 64)) & 1;
    return false;
  }
};

constexpr AsciiSet kFieldNameSpecial(" !\"'()*+:[\\]^{}`");
constexpr AsciiSet kTermStop("\"'():[\\]^{}`");
constexpr AsciiSet kRangeValueStop("\"()[]{}");
constexpr AsciiSet kEscapableInWord("\"'()-:[\\]^{}`");

}  // namespace

// Space is the only white space here, so a tab can be part of a field name.
bool is_field_name_special(char32_t c) { return kFieldNameSpecial.contains(c); }

bool is_term_stop(char32_t c) { return kTermStop.contains(c) || is_white_space(c); }

bool is_range_value_stop(char32_t c) { return kRangeValueStop.contains(c) || is_white_space(c); }

bool is_escapable_in_word(char32_t c) { return kEscapableInWord.contains(c) || is_white_space(c); }

}  // namespace brennox::query_grammar
