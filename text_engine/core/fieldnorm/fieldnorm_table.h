// The field-norm table: a one-byte fieldnorm id stands for a field length in tokens.
//
// Ids 0 to 39 are exact; from id 40 on, with k = id - 40, e = k / 8 and m = k % 8, the length
// is 24 + (8 + m) * 2^(e + 1): every 8 ids the step doubles. The largest value, at id 255, is
// 2,013,265,944.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace brennox::fieldnorm {

namespace detail {
constexpr std::array<uint32_t, 256> make_fieldnorm_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t id = 0; id < 256; ++id) {
    if (id < 40) {
      table[id] = id;
    } else {
      uint32_t k = id - 40;
      uint32_t e = k / 8;
      uint32_t m = k % 8;
      table[id] = 24 + (8 + m) * (uint32_t{1} << (e + 1));
    }
  }
  return table;
}
}  // namespace detail

// Decoded length of each fieldnorm id; strictly increasing.
inline constexpr std::array<uint32_t, 256> FIELDNORM_TABLE = detail::make_fieldnorm_table();

static_assert(FIELDNORM_TABLE[255] == 2013265944u);

// The table value of an id.
constexpr uint32_t id_to_fieldnorm(uint8_t id) { return FIELDNORM_TABLE[id]; }

// The largest id whose table value is at most `fieldnorm`.
constexpr uint8_t fieldnorm_to_id(uint32_t fieldnorm) {
  if (fieldnorm < 40) return static_cast<uint8_t>(fieldnorm);
  // First entry greater than the count; the id before it is the answer. Entry 0 is 0, so the
  // result is at least 1 here.
  auto it = std::upper_bound(FIELDNORM_TABLE.begin(), FIELDNORM_TABLE.end(), fieldnorm);
  return static_cast<uint8_t>((it - FIELDNORM_TABLE.begin()) - 1);
}

}  // namespace brennox::fieldnorm
