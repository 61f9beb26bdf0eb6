/*
 * Encodes field values as byte strings that sort like the values themselves, and renders such
 * bytes as debug text. Fixed-width values are first mapped to an order-preserving u64, then
 * written big-endian behind a header of field and type code; addresses and raw payloads are copied
 * in unchanged. A JSON term nests a second value: the path and its end byte come first, then one
 * of the append functions adds the leaf's own type code and value. The debug writer follows the
 * same nesting by calling itself on what comes after the path.
 */
#include "text_engine/core/schema/term.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "src/common/check.h"
#include "text_engine/common/debug.h"
#include "text_engine/common/json_path.h"
#include "text_engine/common/json_reader.h"
#include "text_engine/core/core/json_utils.h"
#include "text_engine/core/schema/facet.h"

namespace brennox::schema {
namespace {

// The sign bit of an IEEE 754 double, and the top bit of the mapped integer.
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Puts the most significant byte first so that bytewise comparison follows the number: 1 is 00 00
// 00 01 and 256 is 00 00 01 00. Little-endian bytes would sort 256 before 1.
void put_u32_be(char* out, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(out, &v, sizeof v);
}
// Values start at odd offsets such as 5, so the bytes are copied instead of stored through a wider
// pointer.
void put_u64_be(char* out, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof v);
}
// Needs at least 8 bytes, which callers check. The cast to unsigned keeps a byte of 0x80 or more
// from being sign-extended over the higher bits.
uint64_t get_u64_be(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

// The value part starts as zero bytes for the caller to overwrite; a length of 0 leaves it to be
// appended.
std::string header(Field field, Type type, size_t value_len) {
  std::string bytes(Term::kHeaderLen + value_len, '\0');
  put_u32_be(bytes.data(), field.field_id());
  bytes[4] = static_cast<char>(type);
  return bytes;
}

// A double as its shortest round-trip text: plain decimal (with ".0" for whole numbers) for
// magnitudes from 1e-4 below 1e16, otherwise the exponent form 1e16 / 1.5e-7.
std::string debug_f64(double v) {
  // NaN and infinities would otherwise reach the exponent form, where their text has no exponent
  // to split off.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double magnitude = std::fabs(v);
  // Zero is named separately because it lies below 1e-4; it prints as "0.0", or "-0.0" with the
  // sign set.
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string text(buf, r.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, r.ptr);
  // to_chars writes a sign and at least two exponent digits, so "1e+16" becomes "1e16" and
  // "1.5e-07" becomes "1.5e-7".
  const size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string_view exponent = std::string_view(text).substr(e + 1);
  const bool negative = exponent.front() == '-';
  exponent.remove_prefix(1);  // the sign
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exponent);
}

}  // namespace

// The cast is reached only for listed codes, so a new Type needs a case here or its terms count as
// invalid.
std::optional<Type> type_from_code(uint8_t code) {
  switch (code) {
    case 's':
    case 'u':
    case 'i':
    case 'f':
    case 'o':
    case 'd':
    case 'h':
    case 'b':
    case 'j':
    case 'p':
      return static_cast<Type>(code);
    default:
      return std::nullopt;
  }
}

std::string_view debug_name(Type t) {
  switch (t) {
    case Type::kStr:
      return "Str";
    case Type::kU64:
      return "U64";
    case Type::kI64:
      return "I64";
    case Type::kF64:
      return "F64";
    case Type::kBool:
      return "Bool";
    case Type::kDate:
      return "Date";
    case Type::kFacet:
      return "Facet";
    case Type::kBytes:
      return "Bytes";
    case Type::kJson:
      return "Json";
    case Type::kIpAddr:
      return "IpAddr";
  }
  return "";
}

std::string Ipv6Addr::to_string() const {
  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>((octets[2 * i] << 8) | octets[2 * i + 1]);
  }
  const bool v4_mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                         groups[4] == 0 && groups[5] == 0xffff;
  if (v4_mapped) {
    return fmt::format("::ffff:{}.{}.{}.{}", octets[12], octets[13], octets[14], octets[15]);
  }
  // The longest run of zero groups (the first of equal runs), compressed when at least two.
  size_t best_start = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A start of 8 matches no group, so a lone zero group is printed as 0.
  if (best_len < 2) best_start = 8;
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own increment takes the last step past the run.
      i += best_len - 1;
      continue;
    }
    // No colon is added right after "::", so 1, six zero groups and 2 give "1::2".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

// Non-negative values get the top bit set and so sort above all negatives. Negatives are inverted
// because their raw bits grow with magnitude: -2.0 maps to 0x3FFFFFFFFFFFFFFF, -1.0 to
// 0x400FFFFFFFFFFFFF and 1.0 to 0xBFF0000000000000.
uint64_t f64_to_u64(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits & kSignBit) == 0 ? bits | kSignBit : ~bits;
}

// A set top bit marks a value that was non-negative, which selects the step to undo.
double u64_to_f64(uint64_t v) {
  return std::bit_cast<double>((v & kSignBit) != 0 ? v ^ kSignBit : ~v);
}

ValueBytes::ValueBytes(std::string_view bytes) : bytes_(bytes) {
  KOVA_CHECK(!bytes_.empty(), "value bytes hold at least their type code");
}

Type ValueBytes::typ() const {
  const std::optional<Type> type = type_from_code(static_cast<uint8_t>(bytes_[0]));
  if (!type) kovadb::throw_assertion_failure("The term has an invalid type code");
  return *type;
}

bool ValueBytes::write_debug(std::string& out) const {
  const std::optional<Type> type = type_from_code(static_cast<uint8_t>(bytes_[0]));
  if (!type) return true;  // nothing to show for a byte that is no type code
  fmt::format_to(std::back_inserter(out), "type={}, ", debug_name(*type));
  const std::string_view value = value_bytes();
  switch (*type) {
    case Type::kU64:
    case Type::kI64:
    case Type::kF64:
    case Type::kBool:
    case Type::kDate: {
      // A value of another length shows only its type.
      if (value.size() != 8) return true;
      const uint64_t v = get_u64_be(value);
      switch (*type) {
        case Type::kU64:
          out += std::to_string(v);
          break;
        case Type::kI64:
          out += std::to_string(u64_to_i64(v));
          break;
        case Type::kF64:
          out += debug_f64(u64_to_f64(v));
          break;
        case Type::kBool:
          out += v != 0 ? "true" : "false";
          break;
        default:
          out += common::DateTime::from_timestamp_nanos(u64_to_i64(v)).debug_string();
          break;
      }
      return true;
    }
    case Type::kStr:
      if (common::is_valid_utf8(value)) out += common::debug_str(value);
      return true;
    case Type::kFacet:
      if (common::is_valid_utf8(value)) {
        out += Facet::from_encoded_string(std::string(value)).debug_string();
      }
      return true;
    case Type::kBytes: {
      out.push_back('[');
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(static_cast<uint8_t>(value[i]));
      }
      out.push_back(']');
      return true;
    }
    case Type::kIpAddr: {
      if (value.size() != 16) return true;
      Ipv6Addr addr;
      std::memcpy(addr.octets.data(), value.data(), 16);
      out += addr.to_string();
      return true;
    }
    case Type::kJson: {
      // The first zero byte ends the path; the leaf's type code and value follow it.
      const size_t end = value.find('\0');
      if (end == std::string_view::npos) return true;
      std::string path(value.substr(0, end));
      if (!common::is_valid_utf8(path)) return false;
      for (char& c : path) {
        if (c == common::JsonPathWriter::kSegmentSeparator) c = '.';
      }
      fmt::format_to(std::back_inserter(out), "path={}, ", path);
      const std::string_view rest = value.substr(end + 1);
      // Path a.b with the u64 leaf 42 reads "type=Json, path=a.b, type=U64, 42". An empty rest
      // must stop here, since ValueBytes requires at least one byte.
      return rest.empty() || ValueBytes(rest).write_debug(out);
    }
  }
  return true;
}

Term::Term() : bytes_(header(Field(0), Type::kStr, 0)) {}

// Expects the value in its order-preserving form. Field 2 with the u64 1 becomes 00 00 00 02, the
// code 'u', seven zero bytes and 01.
Term Term::with_fast_value(Field field, Type type, uint64_t value) {
  char buf[kHeaderLen + 8];
  put_u32_be(buf, field.field_id());
  buf[4] = static_cast<char>(type);
  put_u64_be(buf + kHeaderLen, value);
  return Term(std::string(buf, sizeof buf));
}

Term Term::from_field_u64(Field field, uint64_t value) {
  return with_fast_value(field, Type::kU64, value);
}
Term Term::from_field_i64(Field field, int64_t value) {
  return with_fast_value(field, Type::kI64, i64_to_u64(value));
}
Term Term::from_field_f64(Field field, double value) {
  return with_fast_value(field, Type::kF64, f64_to_u64(value));
}
Term Term::from_field_bool(Field field, bool value) {
  return with_fast_value(field, Type::kBool, value ? 1 : 0);
}
Term Term::from_field_date(Field field, common::DateTime value) {
  return with_fast_value(field, Type::kDate, i64_to_u64(value.into_timestamp_nanos()));
}
Term Term::from_field_date_for_search(Field field, common::DateTime value) {
  // Times within the same second give the same term: 1.2 s and 1.9 s both become 1 s.
  return from_field_date(field, value.truncate(common::DateTimePrecision::kSeconds));
}

Term Term::from_field_ip_addr(Field field, const Ipv6Addr& value) {
  std::string bytes = header(field, Type::kIpAddr, 16);
  std::memcpy(bytes.data() + kHeaderLen, value.octets.data(), 16);
  return Term(std::move(bytes));
}

Term Term::with_bytes_and_field_and_payload(Type type, Field field, std::string_view payload) {
  std::string bytes = header(field, type, payload.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(bytes.data() + kHeaderLen, payload.data(), payload.size());
  return Term(std::move(bytes));
}

Term Term::from_field_json_path(Field field, std::string_view path, bool expand_dots) {
  common::JsonPathWriter writer(expand_dots);
  for (const std::string& segment : core::json_utils::split_json_path(path)) {
    writer.push(segment);
  }
  std::string bytes = header(field, Type::kJson, 0);
  bytes += writer.as_str();
  // Separates paths that begin alike: terms of path "a" share a prefix that terms of "ab" lack.
  bytes.push_back('\0');
  return Term(std::move(bytes));
}

Term Term::wrap(std::string bytes) {
  // The length makes the fixed-offset reads of field and type code valid; the code itself is
  // checked only when the type is read.
  KOVA_CHECK(bytes.size() >= kHeaderLen, "a term holds at least its field and type code");
  return Term(std::move(bytes));
}

void Term::append_type_and_fast_value(uint64_t value) {
  const size_t at = bytes_.size();
  bytes_.resize(at + 9);
  bytes_[at] = static_cast<char>(Type::kU64);
  put_u64_be(bytes_.data() + at + 1, value);
}

void Term::append_type_and_fast_value(int64_t value) {
  append_type_and_fast_value(i64_to_u64(value));
  // The u64 overload has just added 9 bytes, so its type code sits 9 from the end and is replaced
  // here.
  bytes_[bytes_.size() - 9] = static_cast<char>(Type::kI64);
}

void Term::append_type_and_fast_value(double value) {
  append_type_and_fast_value(f64_to_u64(value));
  bytes_[bytes_.size() - 9] = static_cast<char>(Type::kF64);
}

void Term::append_type_and_fast_value(bool value) {
  // The explicit uint64_t picks the overload; a plain int would be ambiguous among them.
  append_type_and_fast_value(uint64_t{value ? 1u : 0u});
  bytes_[bytes_.size() - 9] = static_cast<char>(Type::kBool);
}

void Term::append_type_and_fast_value(common::DateTime value) {
  append_type_and_fast_value(i64_to_u64(value.into_timestamp_nanos()));
  bytes_[bytes_.size() - 9] = static_cast<char>(Type::kDate);
}

void Term::append_bytes(std::string_view bytes) { bytes_.append(bytes); }

void Term::clear_with_type(Type type) {
  // Every term has at least the header, so this only shortens it and the field bytes stay.
  bytes_.resize(kHeaderLen);
  bytes_[4] = static_cast<char>(type);
}

Field Term::field() const {
  uint32_t id = 0;
  for (size_t i = 0; i < 4; ++i) id = (id << 8) | static_cast<uint8_t>(bytes_[i]);
  return Field(id);
}

std::optional<std::string> Term::debug_string() const {
  std::string out = fmt::format("Term(field={}, ", field().field_id());
  // On failure the text built so far is dropped, not returned in part.
  if (!value().write_debug(out)) return std::nullopt;
  out.push_back(')');
  return out;
}

}  // namespace brennox::schema
