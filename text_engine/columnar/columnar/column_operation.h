// Numerical values of the column writers and the compact operations every column writer
// appends to its list while documents arrive: StartRow (the following values belong to this
// row) and PushValue (one value of the current row).
//
// An operation is one header byte, kind * 64 + payload length (kind 0 StartRow, 1 PushValue),
// then the payload. Numbers are little-endian and written in their minimal bytes (up to and
// including the highest non-zero byte; 0 takes none):
//   StartRow              the row id
//   numerical value       type code (0 I64, 1 U64, 2 F64), then the zigzag form of an I64,
//                         the U64 itself, or all 8 bytes of the F64's bits
//   term id (Str, Bytes)  the id
//   bool                  one byte, 1 or 0
//   IPv6 address          the 16 octets
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text_engine/columnar/column_values/monotonic_mapping.h"

namespace brennox::columnar {

enum class NumericalType : uint8_t {
  kI64 = 0,
  kU64 = 1,
  kF64 = 2,
};
// "I64", "U64", "F64".
std::string_view debug_name(NumericalType t);

// One number as recorded: its type and its 64 bits (two's complement, or IEEE-754 bits).
class NumericalValue {
 public:
  // I64 0.
  constexpr NumericalValue() = default;
  static constexpr NumericalValue i64(int64_t v) {
    return NumericalValue(NumericalType::kI64, static_cast<uint64_t>(v));
  }
  static constexpr NumericalValue u64(uint64_t v) { return NumericalValue(NumericalType::kU64, v); }
  static constexpr NumericalValue f64(double v) {
    return NumericalValue(NumericalType::kF64, std::bit_cast<uint64_t>(v));
  }

  constexpr NumericalType type() const { return type_; }
  constexpr int64_t as_i64() const { return static_cast<int64_t>(bits_); }
  constexpr uint64_t as_u64() const { return bits_; }
  constexpr double as_f64() const { return std::bit_cast<double>(bits_); }
  constexpr uint64_t bits() const { return bits_; }

  // I64(-3), U64(7), F64(1.5).
  std::string debug_string() const;
  bool operator==(const NumericalValue&) const = default;

 private:
  constexpr NumericalValue(NumericalType type, uint64_t bits) : type_(type), bits_(bits) {}
  NumericalType type_ = NumericalType::kI64;
  uint64_t bits_ = 0;
};

static_assert(std::endian::native == std::endian::little, "operations are stored little-endian");

namespace column_op {

inline constexpr uint8_t kStartRow = 0;
inline constexpr uint8_t kPushValue = 1;
// The longest operation: a PushValue of an IPv6 address. Encoders may store up to
// kEncodeSlack bytes beyond what an operation takes.
inline constexpr size_t kMaxOpLen = 17;
inline constexpr size_t kEncodeSlack = 8;

inline constexpr const char* kInvalidOpMetadata = "Invalid op metadata byte";
inline constexpr const char* kTruncatedOp = "column operation runs past the end of its list";
inline constexpr const char* kBadOpPayload = "column operation payload does not fit its kind";

// Bytes up to and including the highest non-zero one.
constexpr uint8_t minimal_len(uint64_t v) {
  return v == 0 ? 0 : static_cast<uint8_t>((64 - std::countl_zero(v) + 7) / 8);
}
constexpr uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
constexpr int64_t unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// Writes header and minimal bytes of v. REQUIRES: 9 bytes of room at out (all 8 bytes of v
// are stored; the header counts the minimal ones).
inline size_t put_number(uint8_t* out, uint8_t kind, uint64_t v) {
  const uint8_t n = minimal_len(v);
  out[0] = static_cast<uint8_t>(kind * 64 + n);
  std::memcpy(out + 1, &v, 8);  // little-endian host
  return 1 + size_t{n};
}

inline uint64_t read_number(std::span<const uint8_t> payload) {
  uint64_t v = 0;
  for (size_t i = 0; i < payload.size(); ++i) v |= uint64_t{payload[i]} << (8 * i);
  return v;
}

}  // namespace column_op

// How the values of one column family are written into and read back from an operation.
template <typename V>
struct ValueCodec;

template <>
struct ValueCodec<NumericalValue> {
  // REQUIRES: 10 bytes of room at out.
  static size_t encode(const NumericalValue& v, uint8_t* out) {
    out[1] = static_cast<uint8_t>(v.type());
    if (v.type() == NumericalType::kF64) {
      out[0] = 0x49;
      const uint64_t bits = v.bits();
      std::memcpy(out + 2, &bits, 8);
      return 10;
    }
    const uint64_t n = v.type() == NumericalType::kI64 ? column_op::zigzag(v.as_i64()) : v.as_u64();
    const uint8_t len = column_op::minimal_len(n);
    out[0] = static_cast<uint8_t>(64 + 1 + len);
    std::memcpy(out + 2, &n, 8);
    return 2 + size_t{len};
  }
  static NumericalValue decode(std::span<const uint8_t> payload);
};

// Term ids of Str and Bytes columns.
template <>
struct ValueCodec<uint32_t> {
  static size_t encode(uint32_t id, uint8_t* out) {
    return column_op::put_number(out, column_op::kPushValue, id);
  }
  static uint32_t decode(std::span<const uint8_t> payload);
};

template <>
struct ValueCodec<bool> {
  static size_t encode(bool v, uint8_t* out) {
    out[0] = 0x41;
    out[1] = v ? 1 : 0;
    return 2;
  }
  static bool decode(std::span<const uint8_t> payload);
};

template <>
struct ValueCodec<Ipv6Addr> {
  static size_t encode(const Ipv6Addr& v, uint8_t* out) {
    out[0] = 0x50;
    std::memcpy(out + 1, v.octets.data(), 16);
    return 17;
  }
  static Ipv6Addr decode(std::span<const uint8_t> payload);
};

// One decoded operation: a row start (row) or a value of the current row (value).
template <typename V>
struct ColumnOperation {
  bool is_row_start = false;
  uint32_t row = 0;
  V value{};
};

// Decodes an operation list. The list is borrowed. Lists are written by the column writers
// only, so a malformed one is a broken invariant (AssertionFailure).
template <typename V>
class OperationIterator {
 public:
  explicit OperationIterator(std::span<const uint8_t> bytes) : rest_(bytes) {}

  std::optional<ColumnOperation<V>> next();

 private:
  std::span<const uint8_t> rest_;
};

extern template class OperationIterator<NumericalValue>;
extern template class OperationIterator<uint32_t>;
extern template class OperationIterator<bool>;
extern template class OperationIterator<Ipv6Addr>;

}  // namespace brennox::columnar
