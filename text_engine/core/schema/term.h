// Term: one value of one field as the bytes that the inverted index stores and looks up. The
// layout is the field (u32 big-endian), a type code byte, then the value bytes, encoded so that
// byte order equals value order within one type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text_engine/common/date_time.h"
#include "text_engine/core/schema/schema.h"

namespace brennox::schema {

// The value type of a term; the value is the type code byte.
enum class Type : uint8_t {
  kStr = 's',
  kU64 = 'u',
  kI64 = 'i',
  kF64 = 'f',
  kBool = 'o',
  kDate = 'd',
  kFacet = 'h',
  kBytes = 'b',
  kJson = 'j',
  kIpAddr = 'p',
};
// The type of a code byte, or none for a byte that is no type code.
std::optional<Type> type_from_code(uint8_t code);
// "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr".
std::string_view debug_name(Type t);

// An IPv6 address, 16 bytes in network order (IPv4 addresses as ::ffff:a.b.c.d).
struct Ipv6Addr {
  std::array<uint8_t, 16> octets{};

  // The usual text form: lowercase groups, the longest run of two or more zero groups shown as
  // "::", and an IPv4-mapped address with its last 32 bits in dotted form.
  std::string to_string() const;
  auto operator<=>(const Ipv6Addr&) const = default;
};

// The order-preserving 64-bit forms of the fixed-width values.
inline constexpr uint64_t i64_to_u64(int64_t v) {
  return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
}
inline constexpr int64_t u64_to_i64(uint64_t v) {
  return static_cast<int64_t>(v ^ (uint64_t{1} << 63));
}
uint64_t f64_to_u64(double v);
double u64_to_f64(uint64_t v);

// The bytes of a term from its type code on: a borrowed, non-empty view.
class ValueBytes {
 public:
  // REQUIRES: `bytes` is not empty.
  explicit ValueBytes(std::string_view bytes);

  // The type of the first byte; a byte that is no type code is a broken invariant ("The term
  // has an invalid type code").
  Type typ() const;
  // The bytes after the type code.
  std::string_view value_bytes() const { return bytes_.substr(1); }
  std::string_view as_bytes() const { return bytes_; }
  // The value part of a term's debug text ("type=U64, 42"); false when a JSON path in it is
  // not UTF-8.
  bool write_debug(std::string& out) const;

 private:
  std::string_view bytes_;
};

// An owned term. Copies are deep.
class Term {
 public:
  static constexpr size_t kHeaderLen = 5;  // field (4) + type code (1)

  // The term of field 0 and type Str with no value bytes.
  Term();

  static Term from_field_u64(Field field, uint64_t value);
  static Term from_field_i64(Field field, int64_t value);
  static Term from_field_f64(Field field, double value);
  static Term from_field_bool(Field field, bool value);
  // The date at full (nanosecond) precision.
  static Term from_field_date(Field field, common::DateTime value);
  // The date truncated toward zero to whole seconds.
  static Term from_field_date_for_search(Field field, common::DateTime value);
  static Term from_field_ip_addr(Field field, const Ipv6Addr& value);
  // The field, the code of `type` and the bytes as they are.
  static Term with_bytes_and_field_and_payload(Type type, Field field, std::string_view bytes);
  // A Json term holding the path (split at unescaped dots, each segment written by the JSON
  // path writer with the given expand-dots flag) and the end-of-path byte 0x00; the caller
  // appends the type code and value of the leaf.
  static Term from_field_json_path(Field field, std::string_view path, bool expand_dots);
  // A term over bytes already in term layout. REQUIRES: at least 5 bytes.
  static Term wrap(std::string bytes);

  // Appends a type code and the 8-byte value (to a Json path term).
  void append_type_and_fast_value(uint64_t value);
  void append_type_and_fast_value(int64_t value);
  void append_type_and_fast_value(double value);
  void append_type_and_fast_value(bool value);
  void append_type_and_fast_value(common::DateTime value);
  // Appends the bytes to the value bytes.
  void append_bytes(std::string_view bytes);
  // Keeps the field, sets the type code and drops every value byte.
  void clear_with_type(Type type);

  // Bytes 0 to 3 read as a big-endian u32.
  Field field() const;
  // The type of byte 4 ("The term has an invalid type code" for another byte).
  Type typ() const { return value().typ(); }
  // The bytes from the type code on.
  ValueBytes value() const { return ValueBytes(std::string_view(bytes_).substr(4)); }
  // The bytes after the type code.
  std::string_view serialized_value_bytes() const {
    return std::string_view(bytes_).substr(kHeaderLen);
  }
  // The whole term.
  std::string_view as_slice() const { return bytes_; }

  // Term(field=2, type=U64, 42); none when a JSON path in it is not UTF-8.
  std::optional<std::string> debug_string() const;

  auto operator<=>(const Term&) const = default;

 private:
  explicit Term(std::string bytes) : bytes_(std::move(bytes)) {}
  static Term with_fast_value(Field field, Type type, uint64_t value);

  std::string bytes_;
};

}  // namespace brennox::schema
