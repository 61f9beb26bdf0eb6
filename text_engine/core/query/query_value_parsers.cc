/*
 * Turns query text into typed values and reports bad text through the return value. Both integer
 * parsers strip the sign and share one digit loop, which is handed its bound and its overflow
 * kind. Floats pass a sign, word and character check before from_chars, with strtod only for
 * out-of-range text. Base64 symbols are checked in a first pass and decoded in a second, and
 * addresses go to inet_pton as IPv6, then as IPv4. The functions share no state.
 */
#include "text_engine/core/query/query_value_parsers.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace brennox::query {

namespace {

using IntKind = ParseIntError::Kind;

// The magnitude of the digits of `text` (no sign), when it stays within `limit`.
kovadb::Result<uint64_t, ParseIntError> parse_magnitude(std::string_view digits, uint64_t limit,
                                                        IntKind overflow) {
  // A lone sign ends up here, because the callers report empty text as kEmpty before they strip
  // the sign. Without this check "+" would read as 0.
  if (digits.empty()) return kovadb::unexpected(ParseIntError{IntKind::kInvalidDigit});
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kovadb::unexpected(ParseIntError{IntKind::kInvalidDigit});
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + d <= limit without forming a product that could wrap. For limit
    // 9223372036854775807 and value 922337203685477580, d = 7 gives a quotient equal to value and
    // passes, while d = 8 gives one less and overflows. Digits are read left to right, so an
    // overflow is reported even if a bad character follows.
    if (value > (limit - d) / 10) return kovadb::unexpected(ParseIntError{overflow});
    value = value * 10 + d;
  }
  return value;
}

// Returns -1 for bytes outside the alphabet, and "=" is one of them, so decode_base64 has to stop
// at the padding before it looks up a symbol.
int8_t base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Expects the sign to be stripped already. Only `s` is folded to lower case, so the words compared
// against must be written in lower case; folding by hand keeps the result independent of the
// locale.
bool is_float_word(std::string_view s) {
  auto iequals = [&](std::string_view word) {
    if (s.size() != word.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  return iequals("inf") || iequals("infinity") || iequals("nan");
}

}  // namespace

kovadb::Result<uint64_t, ParseIntError> parse_u64(std::string_view text) {
  if (text.empty()) return kovadb::unexpected(ParseIntError{IntKind::kEmpty});
  if (text.front() == '+') text.remove_prefix(1);
  return parse_magnitude(text, std::numeric_limits<uint64_t>::max(), IntKind::kPosOverflow);
}

kovadb::Result<int64_t, ParseIntError> parse_i64(std::string_view text) {
  if (text.empty()) return kovadb::unexpected(ParseIntError{IntKind::kEmpty});
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (!negative) {
    auto m = parse_magnitude(text, kMaxPositive, IntKind::kPosOverflow);
    if (!m) return kovadb::unexpected(m.error());
    return static_cast<int64_t>(*m);
  }
  // The negative side reaches one further than the positive. "-9223372036854775808" has magnitude
  // 2^63, and 0 - 2^63 wraps to 2^63 again, the bit pattern of the smallest int64_t. Negating a
  // signed value would overflow there.
  auto m = parse_magnitude(text, kMaxPositive + 1, IntKind::kNegOverflow);
  if (!m) return kovadb::unexpected(m.error());
  // 0 - m in unsigned arithmetic, read back as two's complement.
  return static_cast<int64_t>(uint64_t{0} - *m);
}

kovadb::Result<double, ParseFloatError> parse_f64(std::string_view text) {
  using Kind = ParseFloatError::Kind;
  if (text.empty()) return kovadb::unexpected(ParseFloatError{Kind::kEmpty});
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars takes no "+" and reads "nan(...)"; the sign is handled here, the words below.
  if (body.empty() || body.front() == '+' || body.front() == '-') {
    // A second sign must be stopped here: from_chars accepts a leading minus itself, so "+-1"
    // would otherwise read as -1.
    return kovadb::unexpected(ParseFloatError{Kind::kInvalid});
  }
  if (is_float_word(body)) {
    // The first letter is enough to choose, since only the three words get this far and just one
    // starts with "n".
    const double v = (body.front() == 'n' || body.front() == 'N')
                         ? std::numeric_limits<double>::quiet_NaN()
                         : std::numeric_limits<double>::infinity();
    return negative ? -v : v;
  }
  // This checks characters, not their order. "1e" and "1-2" pass, and are rejected further down
  // because from_chars stops before the end of the text.
  for (char c : body) {
    const bool ok =
        (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return kovadb::unexpected(ParseFloatError{Kind::kInvalid});
  }
  double value = 0;
  const char* end = body.data() + body.size();
  auto [ptr, ec] = std::from_chars(body.data(), end, value, std::chars_format::general);
  // Out of range: from_chars leaves the value alone, yet the text names a number, which rounds
  // to infinity or toward zero; strtod gives that rounding (its text is checked above).
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // "1e400" becomes infinity and "1e-400" becomes 0. The copy supplies the terminating NUL that
    // strtod needs and a string_view does not promise.
    value = std::strtod(std::string(body).c_str(), nullptr);
    return negative ? -value : value;
  }
  if (ec != std::errc() || ptr != end) return kovadb::unexpected(ParseFloatError{Kind::kInvalid});
  return negative ? -value : value;
}

kovadb::Result<bool, ParseBoolError> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return kovadb::unexpected(ParseBoolError{});
}

kovadb::Result<std::string, Base64DecodeError> decode_base64(std::string_view text) {
  using Kind = Base64DecodeError::Kind;
  size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    const uint8_t c = static_cast<uint8_t>(text[symbols]);
    if (base64_value(c) < 0)
      return kovadb::unexpected(Base64DecodeError{Kind::kInvalidByte, symbols, c});
    ++symbols;
  }
  // After the first "=" nothing but "=" may follow, so "QQ==QQ==" fails with kInvalidByte at index
  // 4.
  for (size_t i = symbols; i < text.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c != '=') return kovadb::unexpected(Base64DecodeError{Kind::kInvalidByte, i, c});
  }
  const size_t padding = text.size() - symbols;
  // A single symbol beyond the full groups of four carries 6 bits, too few for a byte. Two or
  // three extra symbols carry one or two bytes, which is what the + 2 in the reserve below covers.
  if (symbols % 4 == 1)
    return kovadb::unexpected(Base64DecodeError{Kind::kInvalidLength, symbols, 0});
  if (padding > 0 && (symbols % 4 == 0 || (symbols + padding) % 4 != 0)) {
    return kovadb::unexpected(Base64DecodeError{Kind::kInvalidPadding, 0, 0});
  }
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    // Bits already written out stay in the upper part of acc and are shifted off the top, which
    // does no harm because each byte is masked. "QQ" gives 16 << 6 | 16 = 1040 with 12 bits; 1040
    // >> 4 is 65, the byte "A", and 4 zero bits remain.
    acc = (acc << 6) | static_cast<uint32_t>(base64_value(static_cast<uint8_t>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over after the last byte must be zero, so that each byte string has one form.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // Leftover bits imply at least one symbol, so this cannot wrap. "QR" ends in 17, whose low
    // four bits are 0001, and is rejected at index 1.
    const size_t last = symbols - 1;
    return kovadb::unexpected(
        Base64DecodeError{Kind::kInvalidLastSymbol, last, static_cast<uint8_t>(text[last])});
  }
  return out;
}

std::optional<schema::Ipv6Addr> parse_ip_addr(std::string_view text) {
  // inet_pton reads a NUL-terminated string; a text holding a NUL is no address.
  if (text.find('\0') != std::string_view::npos || text.size() > 64) return std::nullopt;
  const std::string s(text);
  schema::Ipv6Addr addr;
  if (inet_pton(AF_INET6, s.c_str(), addr.octets.data()) == 1) return addr;
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, s.c_str(), v4.data()) != 1) return std::nullopt;
  addr.octets = {};
  addr.octets[10] = 0xFF;
  addr.octets[11] = 0xFF;
  std::memcpy(addr.octets.data() + 12, v4.data(), 4);
  return addr;
}

}  // namespace brennox::query
