/*
 * Decodes the operation lists that the column writers build up, and prints numerical values for
 * messages. The iterator splits off one operation at a time: the header byte gives kind and
 * length, and the payload goes to the codec of the column's value type. Malformed input fails a
 * check instead of returning an error.
 */
#include "text_engine/columnar/columnar/column_operation.h"

#include <fmt/format.h>

#include "src/common/check.h"

namespace brennox::columnar {

std::string_view debug_name(NumericalType t) {
  switch (t) {
    case NumericalType::kI64:
      return "I64";
    case NumericalType::kU64:
      return "U64";
    case NumericalType::kF64:
      break;
  }
  return "F64";
}

std::string NumericalValue::debug_string() const {
  switch (type_) {
    case NumericalType::kI64:
      return fmt::format("I64({})", as_i64());
    case NumericalType::kU64:
      return fmt::format("U64({})", as_u64());
    case NumericalType::kF64:
      break;
  }
  // The n in the search set catches nan and inf, which must not get a suffix: 3 prints as 3.0,
  // while 1e+20 and inf stay as they are.
  std::string f = fmt::format("{}", as_f64());
  // Whole numbers keep a fractional part, as in 1.0.
  if (f.find_first_of(".eEn") == std::string::npos) f += ".0";
  return "F64(" + f + ")";
}

NumericalValue ValueCodec<NumericalValue>::decode(std::span<const uint8_t> payload) {
  // One type byte plus at most 8 number bytes; a longer number would make read_number shift by 64
  // bits or more. No number bytes at all means 0.
  KOVA_CHECK(!payload.empty() && payload.size() <= 9 && payload[0] <= 2, column_op::kBadOpPayload);
  const uint64_t n = column_op::read_number(payload.subspan(1));
  switch (static_cast<NumericalType>(payload[0])) {
    case NumericalType::kI64:
      return NumericalValue::i64(column_op::unzigzag(n));
    case NumericalType::kU64:
      return NumericalValue::u64(n);
    case NumericalType::kF64:
      break;
  }
  return NumericalValue::f64(std::bit_cast<double>(n));
}

uint32_t ValueCodec<uint32_t>::decode(std::span<const uint8_t> payload) {
  KOVA_CHECK(payload.size() <= 4, column_op::kBadOpPayload);
  return static_cast<uint32_t>(column_op::read_number(payload));
}

bool ValueCodec<bool>::decode(std::span<const uint8_t> payload) {
  KOVA_CHECK(!payload.empty(), column_op::kBadOpPayload);
  return payload[0] == 1;
}

Ipv6Addr ValueCodec<Ipv6Addr>::decode(std::span<const uint8_t> payload) {
  KOVA_CHECK(payload.size() >= 16, column_op::kBadOpPayload);
  Ipv6Addr ip;
  std::memcpy(ip.octets.data(), payload.data(), 16);
  return ip;
}

template <typename V>
std::optional<ColumnOperation<V>> OperationIterator<V>::next() {
  if (rest_.empty()) return std::nullopt;
  const uint8_t header = rest_[0];
  // Header 0x42 is 66, so the kind is 1 (PushValue) and the length is 2.
  const uint8_t kind = header >> 6;
  const size_t len = header & 63;
  KOVA_CHECK(kind <= column_op::kPushValue, column_op::kInvalidOpMetadata);
  // rest_ still includes the header byte, so strictly less is what leaves room for len payload
  // bytes.
  KOVA_CHECK(len < rest_.size(), column_op::kTruncatedOp);
  std::span<const uint8_t> payload = rest_.subspan(1, len);
  rest_ = rest_.subspan(1 + len);
  ColumnOperation<V> op;
  if (kind == column_op::kStartRow) {
    KOVA_CHECK(len <= 4, column_op::kBadOpPayload);
    op.is_row_start = true;
    op.row = static_cast<uint32_t>(column_op::read_number(payload));
  } else {
    op.value = ValueCodec<V>::decode(payload);
  }
  return op;
}

// These match the extern template declarations in the header; a further value type needs both.
template class OperationIterator<NumericalValue>;
template class OperationIterator<uint32_t>;
template class OperationIterator<bool>;
template class OperationIterator<Ipv6Addr>;

}  // namespace brennox::columnar
