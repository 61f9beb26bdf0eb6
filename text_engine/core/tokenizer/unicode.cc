#include "text_engine/core/tokenizer/unicode.h"

#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace brennox::tokenizer {

namespace {

bool icu_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// One bit per code point of the Basic Multilingual Plane, built once.
class BmpTable {
 public:
  BmpTable() {
    for (UChar32 c = 0; c < 0x10000; ++c) {
      if (icu_alphanumeric(c)) bits_[c >> 6] |= uint64_t{1} << (c & 63);
    }
  }
  bool test(uint32_t c) const { return (bits_[c >> 6] >> (c & 63)) & 1; }

 private:
  std::array<uint64_t, 1024> bits_{};
};

const BmpTable& bmp_table() {
  static const BmpTable table;
  return table;
}

constexpr bool ascii_alphanumeric(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void append_utf8(UChar32 c, std::string& out) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

bool is_alphanumeric(uint32_t code_point) {
  if (code_point < 0x80) return ascii_alphanumeric(code_point);
  if (code_point < 0xAA) return false;  // nothing below U+00AA is a letter or number
  if (code_point < 0x10000) return bmp_table().test(code_point);
  return icu_alphanumeric(static_cast<UChar32>(code_point));
}

int32_t decode_utf8(std::string_view text, size_t pos, size_t& len) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size() - pos < 4 ? text.size() - pos : 4);
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(s + pos, i, length, c);
  len = static_cast<size_t>(i);
  if (c < 0) len = 1;
  return c;
}

void append_lowercase(std::string_view text, std::string& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<uint8_t>(text[pos]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte));
      ++pos;
      continue;
    }
    size_t len = 0;
    const int32_t c = decode_utf8(text, pos, len);
    if (c < 0) {
      out.push_back(static_cast<char>(byte));
    } else if (c == 0x0130) {
      // The one code point whose full lower-case mapping is longer than one code point:
      // LATIN CAPITAL LETTER I WITH DOT ABOVE becomes i and COMBINING DOT ABOVE.
      out.append("i\xCC\x87");
    } else {
      append_utf8(u_tolower(c), out);
    }
    pos += len;
  }
}

}  // namespace brennox::tokenizer
