// The typed readings of query text: integers, floats, booleans, base64 bytes and IP addresses,
// each strict (the whole text must be the value) and with an error that says why not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/result.h"
#include "text_engine/core/query/query_parser_error.h"
#include "text_engine/core/schema/term.h"

namespace brennox::query {

// Decimal digits with an optional leading "+", within the u64 range. Empty text is kEmpty; a
// lone sign, a "-" or any other character kInvalidDigit; too large kPosOverflow.
kovadb::Result<uint64_t, ParseIntError> parse_u64(std::string_view text);
// Decimal digits with an optional leading "+" or "-", within the i64 range (kPosOverflow above
// it, kNegOverflow below it).
kovadb::Result<int64_t, ParseIntError> parse_i64(std::string_view text);
// Decimal floating-point text with an optional sign, fraction and exponent, or the words
// "inf", "infinity" and "nan" in any case, with an optional sign.
kovadb::Result<double, ParseFloatError> parse_f64(std::string_view text);
// Exactly "true" or "false".
kovadb::Result<bool, ParseBoolError> parse_bool(std::string_view text);
// Standard base64 (alphabet A-Z a-z 0-9 + /) with its "=" padding. The padding may be left
// out; if given it must be complete. The unused bits of the last symbol must be zero.
kovadb::Result<std::string, Base64DecodeError> decode_base64(std::string_view text);
// An IPv6 address in text form, or else an IPv4 address mapped to ::ffff:a.b.c.d; nothing for
// any other text.
std::optional<schema::Ipv6Addr> parse_ip_addr(std::string_view text);

}  // namespace brennox::query
